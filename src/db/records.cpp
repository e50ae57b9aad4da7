/*
 * Turns stored records into the JSON sent to the page, and command arguments into payload structs.
 * The `to_json` overloads nest: a project option contains a project, which contains its services
 * and logs, and a service contains its readiness. The decoders read one key after another and hand
 * back the first error unchanged, so a caller gets a complete payload or one error text. Keys are
 * written in assignment order and the tests compare the exact text, so moving an assignment
 * changes the output.
 */
#include "db/records.hpp"

namespace keldora::db {

Json to_json(const Readiness& readiness) {
  Json out = Json::object();
  out["kind"] = readiness.kind;
  // An unset target or interval leaves its key out here, while a service writes null for an absent
  // port, readiness or env file.
  if (readiness.target) out["target"] = *readiness.target;
  out["timeoutSeconds"] = readiness.timeout_seconds;
  if (readiness.interval_ms) out["intervalMs"] = *readiness.interval_ms;
  return out;
}

Json to_json(const Service& service) {
  Json out = Json::object();
  out["id"] = service.id;
  out["name"] = service.name;
  out["displayName"] = service.display_name;
  out["description"] = service.description;
  // An absent directory leaves the key out; an absent port is an explicit null. The page tells
  // "no working directory" from "no port" by exactly this difference.
  if (service.directory) out["directory"] = *service.directory;
  // Both arms are spelled as Json because the conditional needs one common type for a string and a
  // null.
  out["port"] = service.port ? Json(*service.port) : Json(nullptr);
  out["command"] = service.command;
  out["commands"] = service.commands;
  out["status"] = service.status;
  out["dependsOn"] = service.depends_on;
  out["tags"] = service.tags;
  out["readiness"] = service.readiness ? to_json(*service.readiness) : Json(nullptr);
  out["restart"] = service.restart;
  // Created before the loop so that a service without variables still sends `{}`; the loop alone
  // would leave the key out. The map is sorted, so variables come out by name, whatever order they
  // were entered in.
  out["env"] = Json::object();
  for (const auto& [key, value] : service.env) out["env"][key] = value;
  out["envFile"] = service.env_file ? Json(*service.env_file) : Json(nullptr);
  return out;
}

Json to_json(const LogsMap& logs) {
  Json out = Json::object();
  for (const auto& [service_id, lines] : logs) out[service_id] = lines;
  return out;
}

Json to_json(const Project& project) {
  // Starting from an explicit array makes a project without services send `[]`.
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
  // Added once `to_json` has filled the nested object, which puts `file` behind `logs` inside
  // `project` and ahead of the outer `description`.
  if (option.file) out["project"]["file"] = *option.file;
  out["description"] = option.description;
  out["tags"] = option.tags;
  return out;
}

ArgResult<CreateProjectPayload> create_project_payload_from(const Args& record) {
  CreateProjectPayload out;
  // Each result is tested before it is dereferenced, since reading the value of a failed one is
  // undefined. The values are moved out only after the three checks have passed.
  auto name = record.required_string("name");
  if (!name) return std::unexpected(name.error());
  auto description = record.optional_string("description");
  if (!description) return std::unexpected(description.error());
  auto tags = record.string_list("tags");
  if (!tags) return std::unexpected(tags.error());
  out.name = std::move(*name);
  out.description = std::move(*description);
  out.tags = std::move(*tags);
  return out;
}

namespace {

ArgResult<Readiness> readiness_from(const Args& record) {
  Readiness out;
  auto kind = record.required_string("kind");
  if (!kind) return std::unexpected(kind.error());
  auto target = record.optional_string("target");
  if (!target) return std::unexpected(target.error());
  // The bounds are in the unit of their key: 86'400 seconds is 24 hours, 600'000 milliseconds is
  // 10 minutes.
  auto timeout = record.optional_integer("timeoutSeconds", 1, 86'400);
  if (!timeout) return std::unexpected(timeout.error());
  auto interval = record.optional_integer("intervalMs", 10, 600'000);
  if (!interval) return std::unexpected(interval.error());
  out.kind = std::move(*kind);
  out.target = std::move(*target);
  // The arrow reaches through the result to the optional inside it, so the default of 60 replaces
  // a missing value, not an error. The interval gets no default and stays absent, which `to_json`
  // shows by leaving the key out.
  out.timeout_seconds = timeout->value_or(kDefaultReadinessTimeoutSeconds);
  out.interval_ms = *interval;
  return out;
}

// Takes the record that contains `readiness`, not the readiness record itself. There are three
// outcomes: an error, an empty optional when there is no such record, or a decoded value. The two
// stars below unwrap the result and then the optional.
ArgResult<std::optional<Readiness>> optional_readiness_from(const Args& record) {
  auto readiness = record.optional_record("readiness");
  if (!readiness) return std::unexpected(readiness.error());
  if (!*readiness) return std::optional<Readiness>();
  auto out = readiness_from(**readiness);
  if (!out) return std::unexpected(out.error());
  return std::optional<Readiness>(std::move(*out));
}

}  // namespace

std::optional<uint16_t> numeric_port(std::string_view port) {
  // Five digits are enough for 65535. Checking the length before the loop also keeps the sum at
  // 99999 or less, so it cannot overflow. Leading zeros count towards the length: "00080" gives
  // 80, "000080" gives nothing.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : port) {
    // Signs, spaces and dots end the parse here. For "3000" the value grows 3, 30, 300, 3000.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Must come before the cast: "70000" passes the checks above, and narrowing it to 16 bits would
  // give 4464.
  if (value == 0 || value > 65'535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

// The order of the reads decides which error is reported when several keys are wrong: a missing
// `name` wins over a malformed `commands`. The port is kept as text and is not tested for being
// numeric.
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
  // A failure from here on drops the partly filled `out`, so the caller does not see a
  // half-decoded payload.
  auto readiness = optional_readiness_from(record);
  if (!readiness) return std::unexpected(readiness.error());
  auto restart = record.optional_string("restart");
  if (!restart) return std::unexpected(restart.error());
  auto env = record.string_map("env");
  if (!env) return std::unexpected(env.error());
  auto env_file = record.optional_string("envFile");
  if (!env_file) return std::unexpected(env_file.error());
  auto depends_on = record.string_list("dependsOn");
  if (!depends_on) return std::unexpected(depends_on.error());
  out.readiness = std::move(*readiness);
  // Stays empty when absent; the update decoder, in contrast, turns a null into "never" itself.
  out.restart = std::move(*restart);
  out.env = std::move(*env);
  out.env_file = std::move(*env_file);
  out.depends_on = std::move(*depends_on);
  auto tags = record.string_list("tags");
  if (!tags) return std::unexpected(tags.error());
  out.tags = std::move(*tags);
  return out;
}

// The keys up to `port` are read unconditionally, so for the optional ones among them the payload
// does not tell a missing key from a null. The keys after that are guarded by `has`, and their
// fields stay empty when the key is missing.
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
  if (record.has("readiness")) {
    auto readiness = optional_readiness_from(record);
    if (!readiness) return std::unexpected(readiness.error());
    // Assigning an empty inner optional still fills the outer one. A null therefore arrives as
    // "set to nothing" and a missing key as "not mentioned"; `envFile` below works the same way.
    out.readiness = std::move(*readiness);
  }
  if (record.has("restart")) {
    auto restart = record.optional_string("restart");
    if (!restart) return std::unexpected(restart.error());
    // The field has only one level of optional, so a null has to become a real value here or it
    // would look like a missing key.
    out.restart = restart->value_or("never");
  }
  if (record.has("env")) {
    auto env = record.string_map("env");
    if (!env) return std::unexpected(env.error());
    // An empty map still fills the optional, which keeps "no variables" apart from "leave them as
    // they are". The same holds for empty lists in `dependsOn` and `tags`.
    out.env = std::move(*env);
  }
  if (record.has("envFile")) {
    auto env_file = record.optional_string("envFile");
    if (!env_file) return std::unexpected(env_file.error());
    out.env_file = std::move(*env_file);
  }
  if (record.has("dependsOn")) {
    auto depends_on = record.string_list("dependsOn");
    if (!depends_on) return std::unexpected(depends_on.error());
    out.depends_on = std::move(*depends_on);
  }
  if (record.has("tags")) {
    auto tags = record.string_list("tags");
    if (!tags) return std::unexpected(tags.error());
    out.tags = std::move(*tags);
  }
  return out;
}

// The three keys are all required, so a missing one is an error and not a request to keep the
// stored value.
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
