#pragma once
// The Content-Security-Policy the page is served with, in the window and in web mode.
//
// Everything comes from the app's own origin. Two relaxations, both needed by the page and
// neither able to run code: inline styles (`'unsafe-inline'` for styles only: the terminal
// widget and the toast notifier insert <style> elements at run time) and data:/blob: for images,
// fonts and workers. Scripts are the bundle's own files only: no inline script, no eval.
// `connect_extra` names the page's own web services (update manifest, sign-in API); web mode
// adds the bridge's WebSocket origin.
//
// Those services are addresses the page is built with, so the page build writes their origins
// into `connect-src.txt` beside index.html, and the policy takes them from the embedded copy:
// the policy and the page cannot disagree, and the addresses are set in one place.
#include <string>
#include <string_view>

namespace keldora::shell {

// The origins listed in a page's connect-src.txt, space-separated. Only plain http(s) origins
// are kept (scheme, host, optional port), so the file can never add a directive or a wildcard.
[[nodiscard]] std::string connect_origins_from(std::string_view file_text);

// The origins the embedded page fetches from (empty for the placeholder page).
[[nodiscard]] std::string configured_connect_origins();

[[nodiscard]] std::string content_security_policy(std::string_view connect_extra,
                                                  std::string_view websocket_origin = {});

}  // namespace keldora::shell
