#include "db/store_commands.hpp"

#include "db/database.hpp"
#include "lib/args.hpp"

namespace keldora::db {
namespace {

template <typename T>
CommandResult reply_json(const DbResult<T>& result) {
  if (!result) return std::unexpected(map_err(result.error()));
  return to_json(*result);
}

CommandResult reply_null(const DbResult<void>& result) {
  if (!result) return std::unexpected(map_err(result.error()));
  return Json(nullptr);
}

}  // namespace

void register_store_commands(Dispatcher& dispatcher, AppContext& context) {
  register_store_commands(dispatcher, context.db);
}

void register_store_commands(Dispatcher& dispatcher, Database& db) {
  dispatcher.add("get_project_options", CommandKind::kSync, [&db](const Json&) -> CommandResult {
    auto options = db.project_options();
    if (!options) return std::unexpected(map_err(options.error()));
    Json out = Json::array();
    for (const auto& option : *options) out.push_back(to_json(option));
    return out;
  });

  dispatcher.add("get_project", CommandKind::kSync, [&db](const Json& json) -> CommandResult {
    const Args args("get_project", json);
    auto project_id = args.string("projectId");
    if (!project_id) return std::unexpected(project_id.error());
    auto option = db.project_option(*project_id);
    if (!option) return std::unexpected(map_err(option.error()));
    if (!*option) return std::unexpected(std::string("Project not found"));
    return to_json(**option);
  });

  dispatcher.add("create_project", CommandKind::kSync, [&db](const Json& json) -> CommandResult {
    const Args args("create_project", json);
    auto record = args.record("payload");
    if (!record) return std::unexpected(record.error());
    auto payload = create_project_payload_from(*record);
    if (!payload) return std::unexpected(payload.error());
    return reply_json(db.create_project(*payload));
  });

  dispatcher.add("create_service", CommandKind::kSync, [&db](const Json& json) -> CommandResult {
    const Args args("create_service", json);
    auto record = args.record("payload");
    if (!record) return std::unexpected(record.error());
    auto payload = create_service_payload_from(*record);
    if (!payload) return std::unexpected(payload.error());
    return reply_json(db.create_service(*payload));
  });

  dispatcher.add("update_service", CommandKind::kSync, [&db](const Json& json) -> CommandResult {
    const Args args("update_service", json);
    auto record = args.record("payload");
    if (!record) return std::unexpected(record.error());
    auto payload = update_service_payload_from(*record);
    if (!payload) return std::unexpected(payload.error());
    return reply_json(db.update_service(*payload));
  });

  dispatcher.add("get_project_logs", CommandKind::kSync, [&db](const Json& json) -> CommandResult {
    const Args args("get_project_logs", json);
    auto project_id = args.string("projectId");
    if (!project_id) return std::unexpected(project_id.error());
    return reply_json(db.project_logs(*project_id));
  });

  dispatcher.add("set_service_status", CommandKind::kSync,
                 [&db](const Json& json) -> CommandResult {
                   const Args args("set_service_status", json);
                   auto project_id = args.string("projectId");
                   if (!project_id) return std::unexpected(project_id.error());
                   auto service_id = args.string("serviceId");
                   if (!service_id) return std::unexpected(service_id.error());
                   auto status = args.string("status");
                   if (!status) return std::unexpected(status.error());
                   return reply_null(db.set_service_status(*project_id, *service_id, *status));
                 });

  dispatcher.add("bulk_set_service_statuses", CommandKind::kSync,
                 [&db](const Json& json) -> CommandResult {
                   const Args args("bulk_set_service_statuses", json);
                   auto records = args.record_list("updates");
                   if (!records) return std::unexpected(records.error());
                   std::vector<StatusUpdatePayload> updates;
                   updates.reserve(records->size());
                   for (const Args& record : *records) {
                     auto update = status_update_payload_from(record);
                     if (!update) return std::unexpected(update.error());
                     updates.push_back(std::move(*update));
                   }
                   return reply_null(db.bulk_set_service_statuses(updates));
                 });
}

}  // namespace keldora::db
