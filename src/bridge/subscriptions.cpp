/*
 * Turns a consumer's JSON messages into calls on its Peer. Terminal commands pass through
 * watch_sessions_of, which may write a session id into the arguments, so it has to run before the
 * command is carried out. Subscription requests pass through apply_subscription, which gathers the
 * values into locals and hands them to the peer in one call at the end.
 */
#include "bridge/subscriptions.hpp"

#include <utility>
#include <vector>

#include "lib/uuid.hpp"

namespace keldora::bridge {
namespace {

constexpr std::string_view kSubscribeError = "invalid subscription: ";

// A missing or null key gives an empty list, the same as `[]`; one item that is not a text refuses
// the whole list.
std::expected<std::vector<std::string>, std::string> string_list(const Json& request,
                                                                 std::string_view key) {
  std::vector<std::string> out;
  const auto it = request.find(key);
  if (it == request.end() || it->is_null()) return out;
  if (!it->is_array()) {
    return std::unexpected(std::string(kSubscribeError) + std::string(key) + " must be a list");
  }
  for (const auto& item : *it) {
    if (!item.is_string()) {
      return std::unexpected(std::string(kSubscribeError) + std::string(key) +
                             " must hold only texts");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

void watch_sessions_of(Peer& peer, Invoke& invoke) {
  if (!invoke.cmd.starts_with("pty_") || !invoke.args.is_object()) return;
  const auto payload = invoke.args.find("payload");
  if (payload == invoke.args.end() || !payload->is_object()) return;
  const auto id = payload->find("sessionId");
  if (invoke.cmd == "pty_spawn") {
    // A null id counts as none, while an id of another type, such as 7, is neither replaced nor
    // watched.
    if (id == payload->end() || id->is_null()) {
      std::string fresh = uuid_v4_hyphenated();
      // The peer gets the id before the next line moves the text into the payload.
      peer.watch_session(fresh);
      (*payload)["sessionId"] = std::move(fresh);
    } else if (id->is_string()) {
      peer.watch_session(id->get<std::string>());
    }
    // Falling through from here would watch a text id a second time.
    return;
  }
  if (id != payload->end() && id->is_string()) peer.watch_session(id->get<std::string>());
}

std::expected<void, std::string> apply_subscription(Peer& peer, const Json& request) {
  if (!request.is_object()) return std::unexpected(std::string(kSubscribeError) + "not an object");
  bool keep = false;
  if (const auto it = request.find("keepEveryLine"); it != request.end() && !it->is_null()) {
    if (!it->is_boolean()) {
      return std::unexpected(std::string(kSubscribeError) + "keepEveryLine must be true or false");
    }
    keep = it->get<bool>();
  }
  WhenBehind when = WhenBehind::kClose;
  if (const auto it = request.find("whenBehind"); it != request.end() && !it->is_null()) {
    // A value that is not a text equals neither word, so `"whenBehind":1` ends in the error too.
    if (*it == "skip") {
      when = WhenBehind::kSkip;
    } else if (*it != "close") {
      return std::unexpected(std::string(kSubscribeError) +
                             "whenBehind must be \"close\" or \"skip\"");
    }
  }
  auto projects = string_list(request, "projects");
  if (!projects) return std::unexpected(projects.error());
  auto sessions = string_list(request, "sessions");
  if (!sessions) return std::unexpected(sessions.error());
  std::vector<std::pair<std::string, std::string>> services;
  if (const auto it = request.find("services"); it != request.end() && !it->is_null()) {
    if (!it->is_array()) {
      return std::unexpected(std::string(kSubscribeError) + "services must be a list");
    }
    for (const auto& item : *it) {
      // Only objects are searched; for anything else both iterators are the end and the check
      // below refuses the item.
      const auto project = item.is_object() ? item.find("projectId") : item.end();
      const auto service = item.is_object() ? item.find("serviceId") : item.end();
      if (!item.is_object() || project == item.end() || !project->is_string() ||
          service == item.end() || !service->is_string()) {
        return std::unexpected(std::string(kSubscribeError) +
                               "each service must be {\"projectId\",\"serviceId\"}");
      }
      services.emplace_back(project->get<std::string>(), service->get<std::string>());
    }
  }
  // The peer is first touched here, after the last check, so an early return leaves its old
  // subscription in place.
  peer.subscribe(*projects, services, *sessions, keep, when);
  return {};
}

}  // namespace keldora::bridge
