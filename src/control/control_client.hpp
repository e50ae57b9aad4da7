#pragma once
// The command line's end of the control socket (see control_server.hpp for the messages).
//
// Threads: `invoke` and `invoke_async` from any thread (`invoke` blocks for its reply); one
// reader thread per client delivers replies, events and the owner's error lines, in the order
// the owner sent them. Handlers run on the reader thread and must not call `invoke` (its reply
// would wait behind the handler). When the owner goes away, pending and later invokes fail with
// `gone_text` and the `on_closed` handler runs once.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/dispatcher.hpp"
#include "lib/json.hpp"
#include "lib/unique_fd.hpp"

namespace keldora::control {

enum class ConnectError {
  kNoOwner,  // nothing listens on the directory's socket
  kDenied,   // the socket, or the server behind it, belongs to another user
  kOther,
};

struct ConnectFailure {
  ConnectError kind;
  std::string text;  // the system's description
};

struct ServiceRef {
  std::string project_id;
  std::string service_id;
};

// What the owner does with a keep-every-line subscriber that stays behind past the stall budget.
enum class WhenBehind {
  kClose,  // one last error line ("fell-behind", with the count of lines dropped), then closes
  kSkip,   // cuts the pending lines, with one "… N lines skipped" line per service, and goes on
};

struct Subscription {
  // (event name, payload as compact JSON text), on the reader thread.
  std::function<void(std::string_view name, std::string_view payload_json)> on_event = {};
  // Every message received so far has been handled and the reader is about to wait for more:
  // the moment to write out what was gathered. On the reader thread.
  std::function<void()> on_idle = {};
  // A line of kind "error" (`{"kind":"error","code":"fell-behind","error":...,"skipped":N}`
  // before the owner closes the connection of a subscriber that fell behind), on the reader
  // thread.
  std::function<void(const Json& message)> on_error = {};
  std::function<void()> on_closed = {};  // the owner went away; on the reader thread
  bool keep_every_line = false;  // pace the services rather than drop lines for this client
  WhenBehind when_behind = WhenBehind::kClose;
  // The services whose events (`service-log`, `service-status`) to receive: those of the listed
  // projects and the listed services; every service's when both lists are empty.
  std::vector<std::string> projects = {};
  std::vector<ServiceRef> services = {};
  std::vector<std::string> sessions = {};  // terminal sessions whose output to receive
};

class ControlClient {
 public:
  // Connects and checks that the server runs as this user (SO_PEERCRED); one of another user is
  // refused (kDenied) before a request is sent.
  [[nodiscard]] static std::expected<std::unique_ptr<ControlClient>, ConnectFailure> connect(
      const std::filesystem::path& data_dir);

  ~ControlClient();  // disconnect()
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  [[nodiscard]] CommandResult invoke(std::string_view name, Json args);
  // Sends the request and returns; `reply` runs once, on the reader thread when the answer
  // comes, or with the gone text (on the calling thread when the owner is already gone).
  void invoke_async(std::string_view name, Json args, ReplyFn reply);

  // Every event the owner emits for this subscription from the moment this returns reaches
  // `subscription.on_event`. Once per client; fails when the owner is gone or refuses it.
  [[nodiscard]] std::expected<void, std::string> subscribe(Subscription subscription);

  // Closes the connection and waits for the reader thread: no handler runs after it, and what
  // was still waiting for a reply fails with the gone text. Requests already sent are still
  // carried out by the owner. Not from a handler.
  void disconnect();

  // The text of a failure because the owner went away.
  [[nodiscard]] const std::string& gone_text() const { return gone_text_; }

 private:
  explicit ControlClient(UniqueFd fd, std::string gone_text);
  struct Pending;
  // Registers `pending` under a new id and sends `message` with it; false when the owner is gone.
  bool send(Json message, const std::shared_ptr<Pending>& pending);
  CommandResult send_and_wait(Json message);
  void read_loop();
  void deliver_reply(const Json& message);

  UniqueFd fd_;
  std::string gone_text_;
  std::mutex mutex_;  // guards the fields below
  int64_t next_id_ = 1;
  bool closed_ = false;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  Subscription subscription_;
  std::atomic<bool> subscribed_{false};  // subscription_ is set
  std::thread reader_;
};

}  // namespace keldora::control
