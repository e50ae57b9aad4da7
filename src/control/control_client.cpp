/*
 * Carries requests to a data directory's owner over one socket and brings its answers back. A
 * caller registers an entry in `pending_` under a fresh id and writes one JSON line; the client's
 * reader thread matches each reply to its entry by id, then either wakes the blocked caller or
 * runs its callback. Event and error lines go to the handlers given to `subscribe`. When reading
 * ends, the reader fails whatever is still pending, so no caller stays blocked. `mutex_` is shared
 * by both sides and is released before a handler or callback runs.
 */
#include "control/control_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <optional>
#include <string>
#include <utility>

#include "control/command_errors.hpp"
#include "control/control_socket.hpp"
#include "control/line_reader.hpp"
#include "lib/errno_text.hpp"
#include "lib/log.hpp"

namespace keldora::control {
namespace {

// 64 * 1,048,576 = 67,108,864 bytes (64 MiB), handed to the line reader as its limit.
constexpr size_t kMaxMessage = size_t{64} << 20;

// The shape the owner writes events in (bridge_messages), read without building a tree: a
// service printing millions of lines must not cost a JSON parse per line here. Anything else,
// an event in another key order included, goes through the full parse.
constexpr std::string_view kEventHead = R"({"kind":"event","name":")";
constexpr std::string_view kPayloadKey = R"(","payload":)";

// For `{"kind":"event","name":"service-log","payload":{"n":1}}` this gives the name `service-log`
// and the payload `{"n":1}`: the last brace, which closes the message itself, is cut off. Both
// results are views into `line` and die with its buffer. The payload is not checked to be valid
// JSON. On false the outputs are left untouched.
bool split_event(std::string_view line, std::string_view& name, std::string_view& payload) {
  if (!line.starts_with(kEventHead) || !line.ends_with('}')) return false;
  line.remove_prefix(kEventHead.size());
  const size_t end = line.find(kPayloadKey);
  // A quote or backslash in the name would be escaped: such a name is not the plain one we
  // can take as it stands.
  if (end == std::string_view::npos || line.substr(0, end).find('\\') != std::string_view::npos) {
    return false;
  }
  name = line.substr(0, end);
  payload = line.substr(end + kPayloadKey.size());
  payload.remove_suffix(1);
  return true;
}

// A missing key and a value of another type both give an empty string, so callers need no check of
// their own.
std::string string_of(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

// One request waiting for its answer. An empty `reply` marks a blocked caller, who gets `result`
// under the client's `mutex_`; otherwise the callback takes the answer and `result` stays unset.
struct ControlClient::Pending {
  std::condition_variable done;
  std::optional<CommandResult> result;  // for `invoke`
  ReplyFn reply;                        // for `invoke_async`
};

std::expected<std::unique_ptr<ControlClient>, ConnectFailure> ControlClient::connect(
    const std::filesystem::path& data_dir) {
  auto fd = connect_to_socket_file(data_dir);
  if (!fd) {
    const int error = fd.error();
    // ENOENT means there is no socket file, ECONNREFUSED that the file is there but nobody listens
    // on it, as after a killed owner. Both count as no owner rather than as a failure.
    const ConnectError kind = (error == ENOENT || error == ECONNREFUSED) ? ConnectError::kNoOwner
                              : (error == EACCES || error == EPERM)      ? ConnectError::kDenied
                                                                         : ConnectError::kOther;
    return std::unexpected(ConnectFailure{kind, errno_text(error)});
  }
  // The socket file may be someone else's (a data directory another user can write, a socket
  // swapped in): a server of another user would get every request and could answer anything.
  ucred peer = {};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return std::unexpected(ConnectFailure{ConnectError::kOther, errno_text(errno)});
  }
  if (peer.uid != ::geteuid()) {
    return std::unexpected(
        ConnectFailure{ConnectError::kDenied, "the socket is served by another user (uid " +
                                                  std::to_string(peer.uid) + ", pid " +
                                                  std::to_string(peer.pid) + ")"});
  }
  auto client = std::unique_ptr<ControlClient>(new ControlClient(
      std::move(*fd), "the Keldora running for " + data_dir.string() + " closed the connection"));
  try {
    // Started only once the object is at its final heap address, since the thread keeps a raw
    // pointer to it. If the thread cannot start, `reader_` is not joinable and the destructor
    // skips the join.
    client->reader_ = std::thread([raw = client.get()] { raw->read_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(ConnectFailure{ConnectError::kOther, e.what()});
  }
  return client;
}

ControlClient::ControlClient(UniqueFd fd, std::string gone_text)
    : fd_(std::move(fd)), gone_text_(std::move(gone_text)) {}

ControlClient::~ControlClient() {
  disconnect();
}

void ControlClient::disconnect() {
  ::shutdown(fd_.get(), SHUT_RDWR);
  // The shutdown above ends a blocked read, so the reader can finish and the join returns. Not
  // joinable when the thread never started or an earlier `disconnect` already joined it, which
  // makes the destructor's second call harmless.
  if (reader_.joinable()) reader_.join();
}

bool ControlClient::send(Json message, const std::shared_ptr<Pending>& pending) {
  std::lock_guard lock(mutex_);
  // Checked under the same lock that `read_loop` holds to set `closed_` and empty `pending_`: a
  // request is either registered in time to be failed there or refused here, never left waiting.
  if (closed_) return false;
  const int64_t id = next_id_++;
  message["id"] = id;
  pending_.emplace(id, pending);
  // Written under the lock so that requests leave in the order of their ids.
  if (!write_all(fd_.get(), to_json_text(message) + '\n')) {
    // Removed so that the reader does not answer it too: after a false return, reporting the
    // failure is the caller's job alone.
    pending_.erase(id);
    return false;
  }
  return true;
}

CommandResult ControlClient::send_and_wait(Json message) {
  auto pending = std::make_shared<Pending>();
  if (!send(std::move(message), pending)) return std::unexpected(gone_text_);
  std::unique_lock lock(mutex_);
  // The reader sets `result` under `mutex_`, so the wakeup cannot be missed. The local
  // `shared_ptr` keeps the entry alive after the reader drops it from the map.
  pending->done.wait(lock, [&] { return pending->result.has_value(); });
  return std::move(*pending->result);
}

CommandResult ControlClient::invoke(std::string_view name, Json args) {
  return send_and_wait({{"kind", "invoke"}, {"cmd", name}, {"args", std::move(args)}});
}

void ControlClient::invoke_async(std::string_view name, Json args, ReplyFn reply) {
  auto pending = std::make_shared<Pending>();
  pending->reply = std::move(reply);
  if (!send({{"kind", "invoke"}, {"cmd", name}, {"args", std::move(args)}}, pending)) {
    pending->reply(std::unexpected(gone_text_));
  }
}

std::expected<void, std::string> ControlClient::subscribe(Subscription subscription) {
  Json message = {{"kind", "subscribe"},
                  {"keepEveryLine", subscription.keep_every_line},
                  {"whenBehind", subscription.when_behind == WhenBehind::kSkip ? "skip" : "close"}};
  if (!subscription.projects.empty()) message["projects"] = subscription.projects;
  if (!subscription.services.empty()) {
    Json services = Json::array();
    for (const auto& s : subscription.services) {
      services.push_back({{"projectId", s.project_id}, {"serviceId", s.service_id}});
    }
    message["services"] = std::move(services);
  }
  if (!subscription.sessions.empty()) message["sessions"] = subscription.sessions;
  {
    // Set before the request leaves, so the reader, which only sees events after it, needs no
    // lock to read it.
    std::lock_guard lock(mutex_);
    subscription_ = std::move(subscription);
    subscribed_.store(true, std::memory_order_release);
  }
  // The handlers stay set even if this fails.
  auto result = send_and_wait(std::move(message));
  if (!result) return std::unexpected(error_text(result.error()));
  return {};
}

void ControlClient::deliver_reply(const Json& message) {
  const auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return;
  CommandResult result = Json(nullptr);
  // Only a boolean true is success: `{"id":7,"ok":true}` gives null, while `{"id":7}` fails with
  // "unknown error".
  if (const auto ok = message.find("ok");
      ok != message.end() && ok->is_boolean() && ok->get<bool>()) {
    if (const auto value = message.find("value"); value != message.end()) result = *value;
  } else {
    const auto text = message.find("error");
    result = std::unexpected(command_error(
        text != message.end() && text->is_string() ? text->get<std::string>() : "unknown error",
        string_of(message, "code")));
  }
  std::shared_ptr<Pending> pending;
  {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(id->get<int64_t>());
    if (it == pending_.end()) return;
    pending = std::move(it->second);
    pending_.erase(it);
    // A blocked caller is served under the lock; a callback waits until it is released, because it
    // may call `invoke_async`, which locks `mutex_` again.
    if (!pending->reply) {
      pending->result = std::move(result);
      pending->done.notify_all();
      return;
    }
  }
  pending->reply(std::move(result));
}

void ControlClient::read_loop() {
  try {
    LineReader lines(fd_.get(), kMaxMessage);
    // The subscription may come after this thread started: read it only once it is there.
    lines.set_before_wait([this] {
      // The acquire pairs with the release store in `subscribe`, making the whole subscription
      // visible here.
      if (subscribed_.load(std::memory_order_acquire) && subscription_.on_idle) {
        subscription_.on_idle();
      }
    });
    while (auto line = lines.next()) {
      std::string_view name, payload;
      if (split_event(*line, name, payload)) {
        if (subscription_.on_event) subscription_.on_event(name, payload);
        continue;
      }
      // A malformed line parses to a discarded value, which is not an object, and is skipped
      // without ending the connection.
      const Json message = Json::parse(*line, nullptr, /*allow_exceptions=*/false);
      if (!message.is_object()) continue;
      const std::string kind = string_of(message, "kind");
      if (kind == "reply") {
        deliver_reply(message);
      } else if (kind == "event") {
        const auto payload_value = message.find("payload");
        if (subscription_.on_event && payload_value != message.end()) {
          subscription_.on_event(string_of(message, "name"), to_json_text(*payload_value));
        }
      } else if (kind == "error") {
        if (subscription_.on_error) subscription_.on_error(message);
      }
    }
  } catch (const std::exception& e) {
    // An exception from a handler ends up here as well and stops the reading, but the cleanup
    // below still runs.
    log::error("[Keldora][Ostrel] Reading from Keldora failed: {}", e.what());
  }
  std::function<void()> on_closed;
  std::vector<std::shared_ptr<Pending>> callbacks;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, pending] : pending_) {
      if (pending->reply) {
        // Collected to run after the lock is released; the emptied map entry goes with the `clear`
        // below.
        callbacks.push_back(std::move(pending));
        continue;
      }
      pending->result = std::unexpected(gone_text_);
      pending->done.notify_all();
    }
    pending_.clear();
    on_closed = subscription_.on_closed;
  }
  for (auto& pending : callbacks) pending->reply(std::unexpected(gone_text_));
  // Last, after the callbacks of the requests that were still pending have run.
  if (on_closed) on_closed();
}

}  // namespace keldora::control
