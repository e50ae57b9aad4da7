#pragma once
// Fixed facts about the application that the shell shows or reports.
#include <string_view>

namespace keldora::shell {

inline constexpr std::string_view kProductName = "Keldora";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kWindowLabel = "main";
// The window's GApplication id, under which its desktop notifications are sent.
inline constexpr std::string_view kApplicationId = "app.keldora.Keldora";
inline constexpr int kInitialWidth = 800;
inline constexpr int kInitialHeight = 600;

// The page's origin in the window. The host part names the page so that the origin is a normal
// tuple origin (scheme, host) rather than an opaque one.
inline constexpr std::string_view kAppScheme = "keldora";
inline constexpr std::string_view kAppOrigin = "keldora://app";

// Web mode: where the WebSocket of the bridge lives.
inline constexpr std::string_view kBridgePath = "/__keldora/socket";

}  // namespace keldora::shell
