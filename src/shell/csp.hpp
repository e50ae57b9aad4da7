#pragma once
// The Content-Security-Policy the page is served with, in the window and in web mode.
//
// Everything comes from the app's own origin. Two relaxations, both needed by the page and
// neither able to run code: inline styles (`'unsafe-inline'` for styles only: the terminal
// widget and the toast notifier insert <style> elements at run time) and data:/blob: for images,
// fonts and workers. Scripts are the bundle's own files only: no inline script, no eval.
// `connect_extra` names the page's own web services (update manifest, sign-in API), fixed at
// build time; web mode adds the bridge's WebSocket origin.
#include <string>
#include <string_view>

namespace keldora::shell {

// The extra origins the page may fetch from, as configured at build time (may be empty).
[[nodiscard]] std::string_view configured_connect_origins();

[[nodiscard]] std::string content_security_policy(std::string_view connect_extra,
                                                  std::string_view websocket_origin = {});

}  // namespace keldora::shell
