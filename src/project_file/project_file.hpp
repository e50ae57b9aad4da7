#pragma once
// `keldora.yaml`: a project kept as a file beside its code. The file holds what a person writes
// (name, description, tags and the services with every field that says how they run); the
// database keeps the rest (ids, statuses, layout, output). Reading gives a definition or every
// problem found, each with its line, column and key path; writing gives text that reads back as
// the same definition. Pure functions; any thread.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.hpp"

namespace keldora::project_file {

inline constexpr std::string_view kFileName = "keldora.yaml";

struct ServiceDefinition {
  std::string name;                              // its key under `services:`
  std::optional<std::string> display_name = {};  // only when the shown name is not the key
  std::string description = {};
  std::optional<std::string> directory = {};  // as written, relative to the file's folder
  std::vector<std::string> commands = {};
  std::optional<std::string> port = {};
  std::vector<std::string> depends_on = {};  // keys of other services of the file
  std::optional<db::Readiness> readiness = {};
  std::string restart = "never";
  db::EnvMap env = {};
  std::optional<std::string> env_file = {};
  std::vector<std::string> tags = {};

  bool operator==(const ServiceDefinition&) const = default;
};

struct ProjectDefinition {
  std::string name;
  std::string description = {};
  std::vector<std::string> tags = {};
  std::vector<ServiceDefinition> services = {};  // in the file's order

  bool operator==(const ProjectDefinition&) const = default;
};

struct FileError {
  int line = 0;           // 1-based; 0 when the library knows no place
  int column = 0;         // 1-based
  std::string path = {};  // e.g. services.api.readiness.kind; empty for the file as a whole
  std::string message = {};

  // "3:9: services.api.readiness.kind: expected one of port, http, log, command".
  [[nodiscard]] std::string text() const;
  bool operator==(const FileError&) const = default;
};

// Every problem of the file, in the order they occur; texts of the store's rules are the store's.
[[nodiscard]] std::expected<ProjectDefinition, std::vector<FileError>> parse_project_file(
    std::string_view text);

// The file's text: a first line pointing editors at the schema, then the definition with empty
// and default fields left out.
[[nodiscard]] std::string write_project_file(const ProjectDefinition& definition);

}  // namespace keldora::project_file
