#include "db/records.hpp"

namespace keldora::db {

Json to_json(const Service& service) {
  Json out = Json::object();
  out["id"] = service.id;
  out["name"] = service.name;
  out["displayName"] = service.display_name;
  out["description"] = service.description;
  // An absent directory leaves the key out; an absent port is an explicit null. The page tells
  // "no working directory" from "no port" by exactly this difference.
  if (service.directory) out["directory"] = *service.directory;
  out["port"] = service.port ? Json(*service.port) : Json(nullptr);
  out["command"] = service.command;
  out["commands"] = service.commands;
  out["status"] = service.status;
  out["dependsOn"] = service.depends_on;
  out["tags"] = service.tags;
  return out;
}

Json to_json(const LogsMap& logs) {
  Json out = Json::object();
  for (const auto& [service_id, lines] : logs) out[service_id] = lines;
  return out;
}

Json to_json(const Project& project) {
  Json services = Json::array();
  for (const auto& service : project.services) services.push_back(to_json(service));
  Json out = Json::object();
  out["id"] = project.id;
  out["name"] = project.name;
  out["services"] = std::move(services);
  out["logs"] = to_json(project.logs);
  return out;
}

Json to_json(const ProjectOptionPayload& option) {
  Json out = Json::object();
  out["project"] = to_json(option.project);
  out["description"] = option.description;
  out["tags"] = option.tags;
  return out;
}

ArgResult<CreateProjectPayload> create_project_payload_from(const Args& record) {
  CreateProjectPayload out;
  auto name = record.required_string("name");
  if (!name) return std::unexpected(name.error());
  auto description = record.optional_string("description");
  if (!description) return std::unexpected(description.error());
  out.name = std::move(*name);
  out.description = std::move(*description);
  return out;
}

ArgResult<CreateServicePayload> create_service_payload_from(const Args& record) {
  CreateServicePayload out;
  auto project_id = record.required_string("projectId");
  if (!project_id) return std::unexpected(project_id.error());
  auto name = record.required_string("name");
  if (!name) return std::unexpected(name.error());
  auto description = record.optional_string("description");
  if (!description) return std::unexpected(description.error());
  auto commands = record.string_list("commands");
  if (!commands) return std::unexpected(commands.error());
  auto directory = record.optional_string("directory");
  if (!directory) return std::unexpected(directory.error());
  auto port = record.optional_string("port");
  if (!port) return std::unexpected(port.error());
  out.project_id = std::move(*project_id);
  out.name = std::move(*name);
  out.description = std::move(*description);
  out.commands = std::move(*commands);
  out.directory = std::move(*directory);
  out.port = std::move(*port);
  return out;
}

ArgResult<UpdateServicePayload> update_service_payload_from(const Args& record) {
  UpdateServicePayload out;
  auto project_id = record.required_string("projectId");
  if (!project_id) return std::unexpected(project_id.error());
  auto service_id = record.required_string("serviceId");
  if (!service_id) return std::unexpected(service_id.error());
  auto display_name = record.required_string("displayName");
  if (!display_name) return std::unexpected(display_name.error());
  auto description = record.optional_string("description");
  if (!description) return std::unexpected(description.error());
  auto directory = record.optional_string("directory");
  if (!directory) return std::unexpected(directory.error());
  auto commands = record.string_list("commands");
  if (!commands) return std::unexpected(commands.error());
  auto port = record.optional_string("port");
  if (!port) return std::unexpected(port.error());
  out.project_id = std::move(*project_id);
  out.service_id = std::move(*service_id);
  out.display_name = std::move(*display_name);
  out.description = std::move(*description);
  out.directory = std::move(*directory);
  out.commands = std::move(*commands);
  out.port = std::move(*port);
  return out;
}

ArgResult<StatusUpdatePayload> status_update_payload_from(const Args& record) {
  StatusUpdatePayload out;
  auto project_id = record.required_string("projectId");
  if (!project_id) return std::unexpected(project_id.error());
  auto service_id = record.required_string("serviceId");
  if (!service_id) return std::unexpected(service_id.error());
  auto status = record.required_string("status");
  if (!status) return std::unexpected(status.error());
  out.project_id = std::move(*project_id);
  out.service_id = std::move(*service_id);
  out.status = std::move(*status);
  return out;
}

}  // namespace keldora::db
