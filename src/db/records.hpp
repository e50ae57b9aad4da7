#pragma once
// The records that cross the command boundary, with their exact JSON form: compact, keys in the
// order below, `directory` left out when absent, `port` null when absent.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/args.hpp"
#include "lib/json.hpp"

namespace keldora::db {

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
};

struct CreateProjectPayload {
  std::string name;
  std::optional<std::string> description;
};

struct CreateServicePayload {
  std::string project_id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> commands;
  std::optional<std::string> directory;
  std::optional<std::string> port;
};

struct UpdateServicePayload {
  std::string project_id;
  std::string service_id;
  std::string display_name;
  std::optional<std::string> description;
  std::optional<std::string> directory;
  std::vector<std::string> commands;
  std::optional<std::string> port;
};

struct StatusUpdatePayload {
  std::string project_id;
  std::string service_id;
  std::string status;
};

[[nodiscard]] Json to_json(const Service& service);
[[nodiscard]] Json to_json(const LogsMap& logs);
[[nodiscard]] Json to_json(const Project& project);
[[nodiscard]] Json to_json(const ProjectOptionPayload& option);

[[nodiscard]] ArgResult<CreateProjectPayload> create_project_payload_from(const Args& record);
[[nodiscard]] ArgResult<CreateServicePayload> create_service_payload_from(const Args& record);
[[nodiscard]] ArgResult<UpdateServicePayload> update_service_payload_from(const Args& record);
[[nodiscard]] ArgResult<StatusUpdatePayload> status_update_payload_from(const Args& record);

}  // namespace keldora::db
