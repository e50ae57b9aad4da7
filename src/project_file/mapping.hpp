#pragma once
// A project file against the store, through its commands (so the same code runs in the owner's
// process or against a data directory no owner holds): a stored project as a definition, and a
// definition made into a new project. Directories are relative to the file's folder in a file
// and absolute in the store.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "lib/json.hpp"
#include "project_file/project_file.hpp"

namespace keldora::project_file {

// Runs one store command (`create_project`, `create_service`, `update_service`,
// `delete_project`): its JSON result, or its error text.
using Invoke = std::function<std::expected<Json, std::string>(const std::string& name, Json args)>;

// A `get_project_options` entry as a definition written into `folder`. Services are keyed by
// their shown name; one whose name an earlier one already took gets a number ("api (2)"), its
// name kept as `displayName`. Absolute directories become relative to `folder`; others stay as
// stored.
[[nodiscard]] ProjectDefinition definition_from_option(const Json& option,
                                                       const std::filesystem::path& folder);

// A directory written in a file in `folder`, as the store keeps it: absolute, unless it starts
// with `~` (the launch expands that itself).
[[nodiscard]] std::string stored_directory(const std::string& written,
                                           const std::filesystem::path& folder);

// The `create_service` payload of `service` in the project `project_id`; its directory is taken
// as the store keeps it (see stored_directory).
[[nodiscard]] Json service_payload(const std::string& project_id, const ServiceDefinition& service);

// Creates the project, then its services, then their dependencies by name; returns the new
// project's id. On a refusal the half-made project is deleted again and the text names the
// service ("services.api: <the store's text>").
[[nodiscard]] std::expected<std::string, std::string> import_definition(
    const ProjectDefinition& definition, const std::filesystem::path& folder, const Invoke& invoke);

}  // namespace keldora::project_file
