/*
 * Converts between a stored project and a project file's definition, in both directions, using the
 * JSON of the store's commands. Reading out, `definition_from_option` turns service ids into
 * unique names and absolute directories into ones relative to the file's folder. Going in,
 * `import_definition` reverses this through `Invoke`: it creates the project, then the services,
 * and adds dependencies in a last pass, because ids exist only once the services do. If a step
 * after the project's creation is refused, the project is deleted again. Nothing here touches the
 * disk; paths are handled as text.
 */
#include "project_file/mapping.hpp"

#include <fmt/format.h>

#include <map>
#include <set>

namespace keldora::project_file {
namespace {

namespace fs = std::filesystem;

// A key that is absent, null or of another type gives an empty string instead of throwing, so a
// sparse record still reads.
std::string string_at(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike `string_at` this keeps an absent or null value apart from an empty string, so it can be
// written out as missing.
std::optional<std::string> optional_at(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> strings_at(const Json& object, const char* key) {
  std::vector<std::string> out;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<db::Readiness> readiness_at(const Json& object) {
  const auto it = object.find("readiness");
  if (it == object.end() || !it->is_object()) return std::nullopt;
  db::Readiness out;
  out.kind = string_at(*it, "kind");
  out.target = optional_at(*it, "target");
  out.timeout_seconds = it->value("timeoutSeconds", db::kDefaultReadinessTimeoutSeconds);
  if (it->contains("intervalMs") && (*it)["intervalMs"].is_number_integer()) {
    out.interval_ms = (*it)["intervalMs"].get<int64_t>();
  }
  return out;
}

// For the folder /work/shop, `/work/shop/db` gives `db`, the folder itself gives `.`, and
// `/work/shared` gives `../shared`. An empty result means no relative form exists, and the stored
// path is kept.
std::string written_directory(const std::string& stored, const fs::path& folder) {
  const fs::path path(stored);
  if (!path.is_absolute() || folder.empty()) return stored;
  const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return relative.empty() ? stored : relative.string();
}

}  // namespace

std::string stored_directory(const std::string& written, const fs::path& folder) {
  if (written.starts_with("~") || fs::path(written).is_absolute()) return written;
  // Normalizing can leave a trailing slash, which the loop below takes off: `.` in /work/shop
  // becomes `/work/shop/.`, then `/work/shop/`, then `/work/shop`. The size check keeps a bare `/`
  // from becoming empty.
  std::string out = (folder / written).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

ProjectDefinition definition_from_option(const Json& option, const fs::path& folder) {
  const Json& project = option.at("project");
  ProjectDefinition out;
  out.name = string_at(project, "name");
  out.description = string_at(option, "description");
  out.tags = strings_at(option, "tags");
  std::set<std::string> keys;
  std::map<std::string, std::string> key_of_id;
  for (const auto& record : project.at("services")) {
    ServiceDefinition service;
    const std::string id = string_at(record, "id");
    const std::string shown = string_at(record, "displayName");
    service.name = shown.empty() ? id : shown;
    if (keys.contains(service.name)) {
      // Numbered rather than keyed by the id: ids differ between databases, and a file written
      // again from its import must read the same.
      const std::string base = service.name;
      // Counts up until the name is free: a third `api` tries `api (2)`, finds it taken and
      // becomes `api (3)`. A service really called `api (2)` that comes later is numbered in turn,
      // as `api (2) (2)`.
      for (int n = 2; keys.contains(service.name); ++n)
        service.name = fmt::format("{} ({})", base, n);
      service.display_name = shown;
    }
    keys.insert(service.name);
    key_of_id[id] = service.name;
    service.description = string_at(record, "description");
    if (auto directory = optional_at(record, "directory")) {
      service.directory = written_directory(*directory, folder);
    }
    service.commands = strings_at(record, "commands");
    service.port = optional_at(record, "port");
    service.depends_on = strings_at(record, "dependsOn");  // ids until every key is known
    service.readiness = readiness_at(record);
    service.restart = record.value("restart", std::string("never"));
    if (const auto env = record.find("env"); env != record.end() && env->is_object()) {
      for (const auto& [name, value] : env->items()) {
        if (value.is_string()) service.env[name] = value.get<std::string>();
      }
    }
    service.env_file = optional_at(record, "envFile");
    service.tags = strings_at(record, "tags");
    out.services.push_back(std::move(service));
  }
  // A second pass, since a service may depend on one listed after it, whose name was not settled
  // during the first. Order is kept; ids not found are dropped.
  for (auto& service : out.services) {
    std::vector<std::string> keys_of_dependencies;
    for (const auto& id : service.depends_on) {
      // The store keeps only dependencies on services of the project.
      if (const auto it = key_of_id.find(id); it != key_of_id.end()) {
        keys_of_dependencies.push_back(it->second);
      }
    }
    service.depends_on = std::move(keys_of_dependencies);
  }
  return out;
}

// Leaves out `dependsOn`: the services it names may have no id yet, so `import_definition` sends
// it in a later update. Unset optionals go out as explicit nulls.
Json service_payload(const std::string& project_id, const ServiceDefinition& service) {
  return {
      {"projectId", project_id},
      {"name", service.display_name.value_or(service.name)},
      {"description", service.description},
      {"commands", service.commands},
      {"directory", service.directory ? Json(*service.directory) : Json(nullptr)},
      {"port", service.port ? Json(*service.port) : Json(nullptr)},
      {"readiness", service.readiness ? db::to_json(*service.readiness) : Json(nullptr)},
      {"restart", service.restart},
      {"env", Json(service.env)},
      {"envFile", service.env_file ? Json(*service.env_file) : Json(nullptr)},
      {"tags", service.tags},
  };
}

std::expected<std::string, std::string> import_definition(const ProjectDefinition& definition,
                                                          const fs::path& folder,
                                                          const Invoke& invoke) {
  Json project_payload = {{"name", definition.name},
                          {"description", definition.description},
                          {"tags", definition.tags}};
  auto created = invoke("create_project", Json{{"payload", std::move(project_payload)}});
  if (!created) return std::unexpected(std::move(created.error()));
  const std::string project_id = (*created)["project"]["id"].get<std::string>();
  // The result of the delete is ignored so that the caller gets the refusal that caused it. A
  // refused `create_project` returns before this, as there is no project to remove.
  const auto undo = [&](std::string text) -> std::expected<std::string, std::string> {
    (void)invoke("delete_project", Json{{"projectId", project_id}});
    return std::unexpected(std::move(text));
  };

  // Holds one record per name, so names in the definition must be unique; a repeat would replace
  // the earlier record. The second loop looks up ids here.
  std::map<std::string, Json> created_services;  // by key
  const auto directory_of = [&](const ServiceDefinition& service) {
    return service.directory ? Json(stored_directory(*service.directory, folder)) : Json(nullptr);
  };
  for (const auto& service : definition.services) {
    ServiceDefinition stored = service;
    if (stored.directory) stored.directory = stored_directory(*stored.directory, folder);
    auto made = invoke("create_service", Json{{"payload", service_payload(project_id, stored)}});
    if (!made) return undo("services." + service.name + ": " + made.error());
    created_services[service.name] = std::move(*made);
  }
  for (const auto& service : definition.services) {
    if (service.depends_on.empty()) continue;
    std::vector<std::string> ids;
    for (const auto& key : service.depends_on) {
      const auto it = created_services.find(key);
      if (it == created_services.end()) {
        return undo("services." + service.name + ": Unknown dependency \"" + key +
                    "\": no service with that name in this file");
      }
      ids.push_back(it->second["id"].get<std::string>());
    }
    const Json& made = created_services[service.name];
    // The other fields are repeated from the record the store returned, next to the new
    // `dependsOn`. The directory comes from the definition, resolved exactly as it was for the
    // create.
    Json payload = {
        {"projectId", project_id},
        {"serviceId", made["id"]},
        {"displayName", made["displayName"]},
        {"description", made["description"]},
        {"directory", directory_of(service)},
        {"commands", made["commands"]},
        {"port", made["port"]},
        {"dependsOn", std::move(ids)},
    };
    auto updated = invoke("update_service", Json{{"payload", std::move(payload)}});
    if (!updated) return undo("services." + service.name + ": " + updated.error());
  }
  return project_id;
}

}  // namespace keldora::project_file
