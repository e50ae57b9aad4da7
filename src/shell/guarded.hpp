#pragma once
// Runs the body of a callback that C code (GLib, libsoup, WebKit) calls. An exception must never
// unwind through their frames, so one is logged and dropped here, and the callback returns
// `fallback`.
#include <exception>
#include <string_view>
#include <type_traits>

#include "lib/log.hpp"

namespace keldora::shell {

template <typename Body, typename Result = std::invoke_result_t<Body>>
Result guarded(std::string_view where, Body&& body, Result fallback = Result()) noexcept
    requires(!std::is_void_v<Result>) {
  try {
    return body();
  } catch (const std::exception& error) {
    log::error("[Keldora][Ostrel] {} failed: {}", where, error.what());
  } catch (...) {
    log::error("[Keldora][Ostrel] {} failed", where);
  }
  return fallback;
}

template <typename Body>
void guarded(std::string_view where,
             Body&& body) noexcept requires std::is_void_v<std::invoke_result_t<Body>> {
  try {
    body();
  } catch (const std::exception& error) {
    log::error("[Keldora][Ostrel] {} failed: {}", where, error.what());
  } catch (...) {
    log::error("[Keldora][Ostrel] {} failed", where);
  }
}

}  // namespace keldora::shell
