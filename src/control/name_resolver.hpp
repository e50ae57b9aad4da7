#pragma once
// Projects and services as a person names them on the command line (`up`, `logs`): a project by
// id, else by name, else by name ignoring case; a service of a project by id, else by name or
// display name, else by either ignoring case. The first rule that matches decides; several
// matches under it are refused, with the ids to choose from. Works on the result of
// `get_project_options` (`[{"project": {"id", "name", "services": [...]}, ...}]`); the values
// point into it. Every refusal is one text for the user.
#include <expected>
#include <optional>
#include <string>

#include "lib/json.hpp"

namespace keldora::control {

// The `project` object named `wanted`; with no name, the only project there is. `where` names
// the data directory in the texts.
[[nodiscard]] std::expected<const Json*, std::string> resolve_project(
    const Json& project_options, const std::optional<std::string>& wanted,
    const std::string& where);

// The service of `project` (a `project` object) named `wanted`.
[[nodiscard]] std::expected<const Json*, std::string> resolve_service(const Json& project,
                                                                      const std::string& wanted);

// The string at `key` of `object`, empty when there is none.
[[nodiscard]] std::string text_at(const Json& object, const char* key);

}  // namespace keldora::control
