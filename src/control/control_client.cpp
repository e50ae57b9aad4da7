#include "control/control_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <optional>
#include <string>

#include "control/control_socket.hpp"
#include "control/line_reader.hpp"
#include "lib/errno_text.hpp"
#include "lib/log.hpp"

namespace keldora::control {
namespace {

constexpr size_t kMaxMessage = size_t{64} << 20;

// The exact shape the owner writes events in (bridge_messages), read without building a tree:
// a service printing millions of lines must not cost a JSON parse per line here.
constexpr std::string_view kEventHead = R"({"kind":"event","name":")";
constexpr std::string_view kPayloadKey = R"(","payload":)";

bool split_event(std::string_view line, std::string_view& name, std::string_view& payload) {
  if (!line.starts_with(kEventHead) || !line.ends_with('}')) return false;
  line.remove_prefix(kEventHead.size());
  const size_t end = line.find(kPayloadKey);
  if (end == std::string_view::npos) return false;
  name = line.substr(0, end);
  payload = line.substr(end + kPayloadKey.size());
  payload.remove_suffix(1);
  return true;
}

}  // namespace

struct ControlClient::Pending {
  std::condition_variable done;
  std::optional<CommandResult> result;
};

std::expected<std::unique_ptr<ControlClient>, ConnectFailure> ControlClient::connect(
    const std::filesystem::path& data_dir) {
  auto fd = connect_to_socket_file(data_dir);
  if (!fd) {
    const int error = fd.error();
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
    client->reader_ = std::thread([raw = client.get()] { raw->read_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(ConnectFailure{ConnectError::kOther, e.what()});
  }
  return client;
}

ControlClient::ControlClient(UniqueFd fd, std::string gone_text)
    : fd_(std::move(fd)), gone_text_(std::move(gone_text)) {}

ControlClient::~ControlClient() {
  ::shutdown(fd_.get(), SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
}

CommandResult ControlClient::send_and_wait(std::string message, int64_t id) {
  auto pending = std::make_shared<Pending>();
  std::unique_lock lock(mutex_);
  if (closed_) return std::unexpected(gone_text_);
  pending_.emplace(id, pending);
  message += '\n';
  // Written under the lock so that requests leave in the order of their ids.
  if (!write_all(fd_.get(), message)) {
    pending_.erase(id);
    return std::unexpected(gone_text_);
  }
  pending->done.wait(lock, [&] { return pending->result.has_value(); });
  return std::move(*pending->result);
}

CommandResult ControlClient::invoke(std::string_view name, Json args) {
  int64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  Json message = {{"kind", "invoke"}, {"id", id}, {"cmd", name}, {"args", std::move(args)}};
  return send_and_wait(to_json_text(message), id);
}

std::expected<void, std::string> ControlClient::subscribe(Subscription subscription) {
  int64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    subscription_ = std::move(subscription);
  }
  Json message = {
      {"kind", "subscribe"}, {"id", id}, {"keepEveryLine", subscription_.keep_every_line}};
  auto result = send_and_wait(to_json_text(message), id);
  if (!result) return std::unexpected(result.error());
  return {};
}

void ControlClient::read_loop() {
  try {
    LineReader lines(fd_.get(), kMaxMessage);
    while (auto line = lines.next()) {
      std::string_view name, payload;
      if (split_event(*line, name, payload)) {
        // Set before the subscription's reply is read, so no lock is needed to read it here.
        if (subscription_.on_event) subscription_.on_event(name, payload);
        continue;
      }
      const Json message = Json::parse(*line, nullptr, /*allow_exceptions=*/false);
      if (!message.is_object() || message.value("kind", "") != "reply") continue;
      const auto id = message.find("id");
      if (id == message.end() || !id->is_number_integer()) continue;
      std::lock_guard lock(mutex_);
      const auto it = pending_.find(id->get<int64_t>());
      if (it == pending_.end()) continue;
      if (message.value("ok", false)) {
        it->second->result = message.contains("value") ? message["value"] : Json(nullptr);
      } else {
        it->second->result = std::unexpected(message.value("error", std::string("unknown error")));
      }
      it->second->done.notify_all();
      pending_.erase(it);
    }
  } catch (const std::exception& e) {
    log::error("[Keldora][Ostrel] Reading from Keldora failed: {}", e.what());
  }
  std::function<void()> on_closed;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& [id, pending] : pending_) {
      pending->result = std::unexpected(gone_text_);
      pending->done.notify_all();
    }
    pending_.clear();
    on_closed = subscription_.on_closed;
  }
  if (on_closed) on_closed();
}

}  // namespace keldora::control
