#pragma once
// The environment of the user's login shell after its configuration file, captured once and
// reused by every git run: git then starts directly in it (one process, no shell sourcing the
// file each time) and finds the same git on the same PATH as through the shell. Captured again
// whenever it can have changed: when SHELL or HOME differ, or a startup file of the shell was
// created, removed or modified.
//
// Thread-safe: one mutex guards the cached capture, and a capture runs under it, so concurrent
// first callers share one shell instead of each starting their own.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace keldora::git {

struct LoginEnvironment {
  std::vector<std::string> variables;  // "NAME=value", as the shell exported them, PWD left out
  std::string path;                    // the value of PATH among them ("" when none)
};

// The error is the shell's launch error, or EPROTO when the shell did not print an environment
// (it failed, or was ended at its deadline or by shutdown).
[[nodiscard]] std::expected<std::shared_ptr<const LoginEnvironment>, std::error_code>
login_environment();

// The first regular executable file `name` in the directories of `path`, where an empty or
// relative entry counts from `directory` (where the program will run, as for the shell); nullopt
// when there is none.
[[nodiscard]] std::optional<std::string> find_program(std::string_view name, std::string_view path,
                                                      std::string_view directory);

}  // namespace keldora::git
