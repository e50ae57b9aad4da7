/*
 * Turns the JSON arguments of the `pty_` commands into calls on PtyManager and its results into
 * JSON replies. Each handler takes its fields one at a time and returns at the first error, so the
 * manager is not called with a partly read record. Errors from the argument checks and from the
 * manager leave by the same way, as the text of a failed CommandResult. The handlers keep no state
 * of their own.
 */
#include "pty/pty_commands.hpp"

#include <algorithm>
#include <cctype>

#include <cstdint>
#include <limits>

#include "lib/args.hpp"
#include "pty/pty_manager.hpp"

namespace keldora::pty {
namespace {

// The manager takes sizes as uint16_t; checking against this bound first means that the casts
// below cannot cut a value short.
constexpr int64_t kMaxCells = std::numeric_limits<uint16_t>::max();

// Carries the error of a result with some other value type over to CommandResult. Call it only on
// a result that failed, since `error()` needs one.
template <typename T>
CommandResult error_of(const std::expected<T, std::string>& result) {
  return std::unexpected(result.error());
}

// Session ids travel in events and replies as they are; keep them to a plain alphabet.
bool valid_session_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    // The cast matters: `isalnum` is undefined for negative values, which the bytes of non-ASCII
    // characters are where `char` is signed.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
  });
}

CommandResult spawn(PtyManager& manager, const Json& raw) {
  const auto payload = Args("pty_spawn", raw).record("payload");
  if (!payload) return error_of(payload);
  auto session_id = payload->optional_string("sessionId");
  if (!session_id) return error_of(session_id);
  // The outer level is whether the argument could be read, the inner one whether it was given. An
  // absent id passes here and the manager makes one up.
  if (*session_id && !valid_session_id(**session_id)) {
    return std::unexpected(
        std::string("Invalid argument for pty_spawn: sessionId must be 1 to 64 letters, digits, "
                    "'-' or '_'"));
  }
  auto directory = payload->optional_string("directory");
  if (!directory) return error_of(directory);
  const auto cols = payload->optional_integer("cols", 0, kMaxCells);
  if (!cols) return error_of(cols);
  const auto rows = payload->optional_integer("rows", 0, kMaxCells);
  if (!rows) return error_of(rows);
  // The defaults replace absent sizes only; a 0 that was sent is passed on as 0.
  const auto id = manager.spawn({.id = std::move(*session_id),
                                 .directory = std::move(*directory),
                                 .cols = static_cast<uint16_t>(cols->value_or(80)),
                                 .rows = static_cast<uint16_t>(rows->value_or(24))});
  if (!id) return error_of(id);
  return Json{{"sessionId", *id}};
}

// A null reply means that the manager accepted the data, not that the shell has read it: input may
// still be queued.
CommandResult write(PtyManager& manager, const Json& raw) {
  const auto payload = Args("pty_write", raw).record("payload");
  if (!payload) return error_of(payload);
  const auto id = payload->required_string("sessionId");
  if (!id) return error_of(id);
  const auto data = payload->required_string("data");
  if (!data) return error_of(data);
  const auto written = manager.write(*id, *data);
  if (!written) return error_of(written);
  return Json(nullptr);
}

// Both sizes are required here, unlike in spawn: a default would change a dimension the caller did
// not mention.
CommandResult resize(PtyManager& manager, const Json& raw) {
  const auto payload = Args("pty_resize", raw).record("payload");
  if (!payload) return error_of(payload);
  const auto id = payload->required_string("sessionId");
  if (!id) return error_of(id);
  const auto cols = payload->required_integer("cols", 0, kMaxCells);
  if (!cols) return error_of(cols);
  const auto rows = payload->required_integer("rows", 0, kMaxCells);
  if (!rows) return error_of(rows);
  const auto resized =
      manager.resize(*id, static_cast<uint16_t>(*cols), static_cast<uint16_t>(*rows));
  if (!resized) return error_of(resized);
  return Json(nullptr);
}

// The records of close, has_session and get_buffer: just the session id.
ArgResult<std::string> session_id(std::string_view command, const Json& raw) {
  const auto payload = Args(command, raw).record("payload");
  if (!payload) return std::unexpected(payload.error());
  return payload->required_string("sessionId");
}

CommandResult close(PtyManager& manager, const Json& raw) {
  const auto id = session_id("pty_close", raw);
  if (!id) return error_of(id);
  const auto closed = manager.close(*id);
  if (!closed) return error_of(closed);
  return Json(nullptr);
}

CommandResult get_buffer(PtyManager& manager, const Json& raw) {
  const auto id = session_id("pty_get_buffer", raw);
  if (!id) return error_of(id);
  const auto buffer = manager.get_buffer(*id);
  if (!buffer) return error_of(buffer);
  // `end` counts all output of the session, so it can be larger than the length of `buffer`: after
  // 144,000 bytes it is 144,000, with at most 100,000 bytes in `buffer`.
  return Json{{"sessionId", *id}, {"buffer", buffer->text}, {"end", buffer->end}};
}

// An unknown id is an answer here, `false`, and not an error as it is for close or get_buffer.
CommandResult has_session(PtyManager& manager, const Json& raw) {
  const auto id = session_id("pty_has_session", raw);
  if (!id) return error_of(id);
  return Json(manager.has_session(*id));
}

CommandResult list_sessions(PtyManager& manager) {
  // Made an array from the start so that an empty table replies `[]` and not null.
  Json out = Json::array();
  for (const auto& info : manager.list_sessions()) {
    out.push_back({{"sessionId", info.session_id},
                   {"directory", info.directory},
                   {"createdAt", info.created_at}});
  }
  return out;
}

}  // namespace

void register_pty_commands(Dispatcher& dispatcher, AppContext& context) {
  register_pty_commands(dispatcher, context.pty);
}

void register_pty_commands(Dispatcher& dispatcher, PtyManager& manager) {
  // The handlers keep this plain pointer, so the manager must outlive the last command call made
  // through the dispatcher.
  PtyManager* m = &manager;
  const auto kAsync = CommandKind::kAsync;
  dispatcher.add("pty_spawn", kAsync, [m](const Json& args) { return spawn(*m, args); });
  // In the caller's thread, so that keystrokes sent back to back reach the session's input queue
  // in the order sent; writing never blocks (see PtyManager::write).
  dispatcher.add("pty_write", CommandKind::kSync,
                 [m](const Json& args) { return write(*m, args); });
  // Resize and close run on the pool, so they have no fixed order relative to a write sent just
  // before or after them.
  dispatcher.add("pty_resize", kAsync, [m](const Json& args) { return resize(*m, args); });
  dispatcher.add("pty_close", kAsync, [m](const Json& args) { return close(*m, args); });
  dispatcher.add("pty_get_buffer", kAsync, [m](const Json& args) { return get_buffer(*m, args); });
  dispatcher.add("pty_has_session", kAsync,
                 [m](const Json& args) { return has_session(*m, args); });
  dispatcher.add("pty_list_sessions", kAsync, [m](const Json&) { return list_sessions(*m); });
}

}  // namespace keldora::pty
