#pragma once
// The command line's end of the control socket (see control_server.hpp for the messages).
//
// Threads: `invoke` from any thread (it blocks for its reply); one reader thread per client
// delivers replies and calls the event handler, in the order the owner sent them. The handler
// must not call `invoke` (its reply would wait behind the handler). When the owner goes away,
// pending and later invokes fail with `gone_text` and the `on_closed` handler runs once.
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

#include "lib/dispatcher.hpp"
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

struct Subscription {
  // (event name, payload as compact JSON text), on the reader thread.
  std::function<void(std::string_view name, std::string_view payload_json)> on_event;
  std::function<void()> on_closed;  // the owner went away; on the reader thread
  bool keep_every_line = false;     // never cut this client's log lines: pace the services
};

class ControlClient {
 public:
  // Connects and checks that the server runs as this user (SO_PEERCRED); one of another user is
  // refused (kDenied) before a request is sent.
  [[nodiscard]] static std::expected<std::unique_ptr<ControlClient>, ConnectFailure> connect(
      const std::filesystem::path& data_dir);

  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  [[nodiscard]] CommandResult invoke(std::string_view name, Json args);

  // Every event the owner emits from the moment this returns reaches `subscription.on_event`.
  // Once per client; fails when the owner is gone.
  [[nodiscard]] std::expected<void, std::string> subscribe(Subscription subscription);

  // The text of a failure because the owner went away.
  [[nodiscard]] const std::string& gone_text() const { return gone_text_; }

 private:
  explicit ControlClient(UniqueFd fd, std::string gone_text);
  struct Pending;
  CommandResult send_and_wait(std::string message, int64_t id);
  void read_loop();

  UniqueFd fd_;
  std::string gone_text_;
  std::mutex mutex_;  // guards the fields below
  int64_t next_id_ = 1;
  bool closed_ = false;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  Subscription subscription_;
  std::thread reader_;
};

}  // namespace keldora::control
