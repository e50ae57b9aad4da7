#pragma once
// Reading and making the error of a `CommandResult` on the command line's side: its text for the
// user and, when the owner gave one, its machine-readable code ("already-running", "not-found",
// ...), which is what the command line acts on, never the text. Written against the error type
// as a template so that one copy serves an error that is only a text (no code) and one that
// carries both.
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/dispatcher.hpp"

namespace keldora::control {

inline constexpr std::string_view kAlreadyRunningCode = "already-running";

using CommandErrorType = CommandResult::error_type;

template <typename E>
[[nodiscard]] const std::string& error_text(const E& error) {
  if constexpr (std::is_same_v<E, std::string>) {
    return error;
  } else {
    return error.text;
  }
}

template <typename E>
[[nodiscard]] std::string_view error_code([[maybe_unused]] const E& error) {
  if constexpr (std::is_same_v<E, std::string>) {
    return {};
  } else {
    return error.code;
  }
}

// An error with `code` (dropped where the error type has no room for one).
template <typename E = CommandErrorType>
[[nodiscard]] E command_error(std::string text, std::string code) {
  if constexpr (std::is_same_v<E, std::string>) {
    return text;
  } else {
    E error(std::move(text));
    error.code = std::move(code);
    return error;
  }
}

}  // namespace keldora::control
