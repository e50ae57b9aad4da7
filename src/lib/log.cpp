/*
 * Installs spdlog's default logger once per process, writing bare messages to stderr.
 */
#include "lib/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace keldora::log {

void init_from_environment() {
  static std::once_flag once;
  // Threads that arrive during the first run wait here until it ends, so none logs before the
  // logger is in place.
  std::call_once(once, [] {
    auto logger = std::make_shared<spdlog::logger>(
        "keldora", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::off);
    if (const char* env = std::getenv("KELDORA_LOG")) {
      const std::string_view level = env;
      // "debug" counts as info; an unrecognised value leaves logging off.
      if (level == "info" || level == "debug") logger->set_level(spdlog::level::info);
      if (level == "warn") logger->set_level(spdlog::level::warn);
      if (level == "error") logger->set_level(spdlog::level::err);
    }
    spdlog::set_default_logger(std::move(logger));
  });
}

}  // namespace keldora::log
