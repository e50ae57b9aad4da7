#pragma once
// Levelled diagnostics, silent unless KELDORA_LOG=info|warn|error is set (lines go to stderr).
// Lines carry the "[Keldora][Area] " prefix themselves; never pass secrets (tokens) to them.
#include <spdlog/spdlog.h>

namespace keldora::log {

// Reads KELDORA_LOG once; safe to call more than once.
void init_from_environment();

template <typename... Args>
void info(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  spdlog::info(fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  spdlog::warn(fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void error(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  spdlog::error(fmt, std::forward<Args>(args)...);
}

}  // namespace keldora::log
