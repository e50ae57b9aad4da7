/*
 * Binds command names to lambdas that turn JSON arguments into typed calls on one Database and
 * turn the results back into JSON or an error. A handler with arguments reads them first, returns
 * the first argument error before the store is touched, makes one Database call and converts its
 * reply. The lambdas capture the database by reference, so it must outlive every use of the
 * dispatcher that can reach them. query_logs differs from the rest: it is registered as async and
 * maps its own errors, because a bad pattern carries a code as well as text.
 */
#include "db/store_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "db/database.hpp"
#include "db/log_search.hpp"
#include "lib/args.hpp"

namespace keldora::db {
namespace {

template <typename T>
CommandResult reply_json(const DbResult<T>& result) {
  if (!result) return std::unexpected(map_err(result.error()));
  return to_json(*result);
}

// The store call has no value to return, so success becomes an explicit JSON null.
CommandResult reply_null(const DbResult<void>& result) {
  if (!result) return std::unexpected(map_err(result.error()));
  return Json(nullptr);
}

// An optional boolean argument: absent or null is `fallback`.
ArgResult<bool> optional_bool(const Args& args, const Json& json, std::string_view key,
                              bool fallback) {
  if (!json.is_object()) return fallback;
  const auto found = json.find(key);
  if (found == json.end() || found->is_null()) return fallback;
  // Nothing is coerced: 1 or "true" is refused, and only a JSON true or false gets through.
  if (!found->is_boolean()) {
    return std::unexpected(
        args.error(key, fmt::format("invalid type for `{}`: expected a boolean or null", key)));
  }
  return found->get<bool>();
}

// Reads the fields in a fixed order and stops at the first bad one, so a call with both a bad
// `limit` and a bad `regex` reports `limit`.
ArgResult<LogQuery> log_query_from(const Json& json) {
  const Args args("query_logs", json);
  LogQuery query;
  auto project_id = args.string("projectId");
  if (!project_id) return std::unexpected(project_id.error());
  query.project_id = std::move(*project_id);
  // The order of these tests matters: operator[] on a const Json needs the key to exist, so
  // contains() must come first. Absent or null leaves service_ids as LogQuery initialises it.
  if (json.is_object() && json.contains("serviceIds") && !json["serviceIds"].is_null()) {
    auto ids = args.string_list("serviceIds");
    if (!ids) return std::unexpected(ids.error());
    query.service_ids = std::move(*ids);
  }
  constexpr int64_t kMaxSeq = std::numeric_limits<int64_t>::max();
  auto before = args.optional_integer("beforeSeq", 0, kMaxSeq);
  if (!before) return std::unexpected(before.error());
  query.before_seq = *before;
  auto after = args.optional_integer("afterSeq", 0, kMaxSeq);
  if (!after) return std::unexpected(after.error());
  query.after_seq = *after;
  auto limit = args.optional_integer("limit", 0, kMaxSeq);
  if (!limit) return std::unexpected(limit.error());
  // A limit that is too large is lowered to kMaxQueryLimit, not refused, while 0 stays 0. Without
  // a limit the default applies, under the same cap.
  query.limit = std::min(limit->value_or(kDefaultQueryLimit), kMaxQueryLimit);
  // Unlike the sequence numbers and the limit, this value may be negative, so the range starts at
  // the int64 minimum.
  auto since = args.optional_integer("since", std::numeric_limits<int64_t>::min(), kMaxSeq);
  if (!since) return std::unexpected(since.error());
  query.since_ms = *since;
  auto grep = args.optional_string("grep");
  if (!grep) return std::unexpected(grep.error());
  query.grep = grep->value_or("");
  auto regex = optional_bool(args, json, "regex", false);
  if (!regex) return std::unexpected(regex.error());
  query.regex = *regex;
  auto stderr_only = optional_bool(args, json, "stderrOnly", false);
  if (!stderr_only) return std::unexpected(stderr_only.error());
  query.stderr_only = *stderr_only;
  return query;
}

Json to_json(const LogPage& page) {
  Json lines = Json::array();
  for (const LogLine& line : page.lines) {
    Json item = {{"seq", line.seq},       {"serviceId", line.service_id}, {"run", line.run},
                 {"stream", line.stream}, {"time", line.time_ms},         {"line", line.line}};
    // The key is written only when true, so a reader must take its absence as false.
    if (line.demo()) item["demo"] = true;
    lines.push_back(std::move(item));
  }
  return {{"lines", std::move(lines)}, {"more", page.more}, {"total", page.total}};
}

}  // namespace

void register_store_commands(Dispatcher& dispatcher, AppContext& context) {
  register_store_commands(dispatcher, context.db);
}

// Every handler below keeps a reference to `db`, not a copy.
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
    // There are two layers to unwrap: the outer result is a failed store call, handled above, and
    // the inner optional is empty when no project has this id.
    if (!*option) return std::unexpected(std::string("Project not found"));
    return to_json(**option);
  });

  dispatcher.add("create_project", CommandKind::kSync, [&db](const Json& json) -> CommandResult {
    const Args args("create_project", json);
    // The record still knows its command and key, so an error inside the payload reads "invalid
    // args `payload` for command `create_project`: ...".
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
    // This step checks presence and types only. A payload without `commands` passes here and is
    // refused by the store with a validation error.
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
    // An unknown project is not an error here: the reply is an empty object.
    return reply_json(db.project_logs(*project_id));
  });

  // Async: a search reads every stored line of the project, which must not hold up the caller's
  // thread (the window's main loop).
  dispatcher.add("query_logs", CommandKind::kAsync, [&db](const Json& json) -> CommandResult {
    auto query = log_query_from(json);
    if (!query) return std::unexpected(query.error());
    auto page = db.query_logs(*query);
    if (!page) {
      // Only this failure gets the fixed prefix and the code, which let a caller tell a bad
      // pattern from a failed search without reading the text.
      if (page.error().invalid_pattern) {
        return std::unexpected(CommandError(std::string(kInvalidPatternText) + page.error().text,
                                            std::string(kInvalidPatternCode)));
      }
      return std::unexpected(page.error().text);
    }
    return to_json(*page);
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
                   // Every record is converted before the store is called, so a bad last record
                   // fails the call with none of the earlier ones applied.
                   for (const Args& record : *records) {
                     auto update = status_update_payload_from(record);
                     if (!update) return std::unexpected(update.error());
                     updates.push_back(std::move(*update));
                   }
                   return reply_null(db.bulk_set_service_statuses(updates));
                 });
}

}  // namespace keldora::db
