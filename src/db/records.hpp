#pragma once
// The records that cross the command boundary, with their exact JSON form: compact, keys in the
// order below, `directory` left out when absent, `port` null when absent.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/args.hpp"
#include "lib/json.hpp"

namespace keldora::db {

inline constexpr int64_t kDefaultReadinessTimeoutSeconds = 60;

// How a service shows that it is ready: "port" (its numeric port accepts connections), "http"
// (`target` answers), "log" (a line matches the regular expression `target`) or "command"
// (`target` exits 0). `interval_ms` paces the polling kinds (all but "log").
struct Readiness {
  std::string kind;
  std::optional<std::string> target = {};
  int64_t timeout_seconds = kDefaultReadinessTimeoutSeconds;
  std::optional<int64_t> interval_ms = {};

  bool operator==(const Readiness&) const = default;
};

// Variables a service's commands get, by name.
using EnvMap = std::map<std::string, std::string>;

struct Service {
  std::string id;
  std::string name;
  std::string display_name;
  std::string description;
  std::optional<std::string> directory;
  std::optional<std::string> port;
  std::string command;
  std::vector<std::string> commands;
  std::string status;
  std::vector<std::string> depends_on;
  std::vector<std::string> tags;
  std::optional<Readiness> readiness = {};
  std::string restart = "never";  // "never", "on-failure" or "always"
  EnvMap env = {};
  std::optional<std::string> env_file = {};  // relative to `directory`
};

// Service id → stored lines, oldest first.
using LogsMap = std::map<std::string, std::vector<std::string>>;

struct Project {
  std::string id;
  std::string name;
  std::vector<Service> services;
  LogsMap logs;
};

struct ProjectOptionPayload {
  Project project;
  std::string description;
  std::vector<std::string> tags;
  // The absolute path of the keldora.yaml the project is linked to (read from and written back
  // to); absent for a project kept only in the database. Sent as `project.file`, after the
  // project's other keys.
  std::optional<std::string> file = {};
};

struct CreateProjectPayload {
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> tags = {};
};

struct CreateServicePayload {
  std::string project_id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> commands;
  std::optional<std::string> directory;
  std::optional<std::string> port;
  std::optional<Readiness> readiness;
  std::optional<std::string> restart;  // absent: "never"
  EnvMap env;
  std::optional<std::string> env_file;
  std::vector<std::string> depends_on;
  std::vector<std::string> tags = {};
};

// The fields of a service's running behaviour are kept as stored when their key is absent, so a
// client that knows only the older keys never clears them; null clears where null is allowed.
struct UpdateServicePayload {
  std::string project_id;
  std::string service_id;
  std::string display_name;
  std::optional<std::string> description;
  std::optional<std::string> directory;
  std::vector<std::string> commands;
  std::optional<std::string> port;
  std::optional<std::optional<Readiness>> readiness;
  std::optional<std::string> restart;
  std::optional<EnvMap> env;
  std::optional<std::optional<std::string>> env_file;
  std::optional<std::vector<std::string>> depends_on;
  std::optional<std::vector<std::string>> tags = {};
};

struct StatusUpdatePayload {
  std::string project_id;
  std::string service_id;
  std::string status;
};

[[nodiscard]] Json to_json(const Readiness& readiness);
[[nodiscard]] Json to_json(const Service& service);
[[nodiscard]] Json to_json(const LogsMap& logs);
[[nodiscard]] Json to_json(const Project& project);
[[nodiscard]] Json to_json(const ProjectOptionPayload& option);

[[nodiscard]] ArgResult<CreateProjectPayload> create_project_payload_from(const Args& record);
[[nodiscard]] ArgResult<CreateServicePayload> create_service_payload_from(const Args& record);
[[nodiscard]] ArgResult<UpdateServicePayload> update_service_payload_from(const Args& record);
[[nodiscard]] ArgResult<StatusUpdatePayload> status_update_payload_from(const Args& record);

// The port as a number when the text is one (1 to 65535, digits only); ports stay text, and only
// numeric ones mean a TCP port of this machine.
[[nodiscard]] std::optional<uint16_t> numeric_port(std::string_view port);

}  // namespace keldora::db
