// Web mode's guard: the Host, Origin and token checks and the query reading that web mode applies
// to every request and to the bridge's WebSocket upgrade. The input picks the port and the secret
// and what a request carries: Host and Origin headers (each possibly absent), the query string
// of the upgrade's URL, and a name to look up in it.
//
// Properties: a request passes only with exactly our Host; an upgrade only with exactly our
// Host, our Origin and the token; `query_value` agrees with a plain reading of the query; the
// page's own URL and socket URL carry the token so that they pass.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "shell/web_guard.hpp"

namespace {

using keldora::fuzz::inside;
using keldora::shell::constant_time_equal;
using keldora::shell::query_value;
using keldora::shell::WebGuard;

std::optional<std::string> maybe_text(FuzzedDataProvider& input) {
  if (!input.ConsumeBool()) return std::nullopt;
  return input.ConsumeRandomLengthString(96);
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The value of the first `name=` pair (or bare `name`) among the `&`-separated pairs.
std::optional<std::string> plain_query_value(const std::string& query, const std::string& name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const size_t equals = pair.find('=');
    if (equals == std::string::npos ? pair == name
                                    : pair.compare(0, equals, name) == 0 && equals == name.size()) {
      return equals == std::string::npos ? std::string() : pair.substr(equals + 1);
    }
    if (end == query.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const uint16_t port = input.ConsumeIntegral<uint16_t>();
  const std::string token = input.ConsumeRandomLengthString(40);
  const WebGuard guard(port, token);
  const std::string own_host = "127.0.0.1:" + std::to_string(port);
  const std::string own_origin = "http://" + own_host;
  FUZZ_CHECK(guard.origin() == own_origin);

  const std::optional<std::string> host = maybe_text(input);
  const std::optional<std::string> origin = maybe_text(input);
  const std::string name = input.ConsumeRandomLengthString(16);
  const std::string query = input.ConsumeRemainingBytesAsString();

  FUZZ_CHECK(guard.host_allowed(view(host)) == (host == own_host));

  // (An empty name is never looked up; whether an empty trailing pair counts is left open.)
  const std::optional<std::string_view> found = query_value(query, name);
  if (!name.empty()) {
    const std::optional<std::string> expected = plain_query_value(query, name);
    FUZZ_CHECK(found.has_value() == expected.has_value());
    if (found) FUZZ_CHECK(*found == *expected);
  }
  if (found) FUZZ_CHECK(inside(*found, query));

  const std::optional<std::string_view> sent_token = query_value(query, "token");
  const bool upgrade = guard.upgrade_allowed(view(host), view(origin), sent_token);
  FUZZ_CHECK(upgrade == (host == own_host && origin == own_origin && sent_token &&
                         *sent_token == std::string_view(token)));
  if (sent_token) {
    FUZZ_CHECK(constant_time_equal(*sent_token, token) == (*sent_token == std::string_view(token)));
  }

  // What the page itself sends: its URL's query, and the socket's URL built the same way.
  const std::string url = guard.page_url();
  FUZZ_CHECK(url.starts_with(own_origin + "/?"));
  const std::string own_query = url.substr(url.find('?') + 1);
  const auto own_token = query_value(own_query, "token");
  // A token holding '&' (ours are hex, never) would be cut here; any other token reads back.
  if (token.find('&') == std::string::npos) {
    FUZZ_CHECK(own_token && *own_token == token);
    FUZZ_CHECK(guard.upgrade_allowed(own_host, own_origin, own_token));
  }
  return 0;
}
