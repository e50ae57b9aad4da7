#pragma once
// Levelled diagnostics, silent unless KELDORA_LOG=info|warn|error is set (lines go to stderr).
// Lines carry the "[Keldora][Area] " prefix themselves; never pass secrets (tokens) to them.
#include <spdlog/spdlog.h>

namespace keldora::log {

// Reads KELDORA_LOG once; every logging call makes sure it ran, so a library user (tests)
// never gets spdlog's default stdout logger.
void init_from_environment();

template <typename... Args>
void info(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  init_from_environment();
  spdlog::info(fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  init_from_environment();
  spdlog::warn(fmt, std::forward<Args>(args)...);
}
template <typename... Args>
void error(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  init_from_environment();
  spdlog::error(fmt, std::forward<Args>(args)...);
}

}  // namespace keldora::log
