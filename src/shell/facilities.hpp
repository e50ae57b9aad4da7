#pragma once
// The `shell:` namespace: what the page may ask of the shell itself rather than of the core.
//
//   shell:open_url {url}            http/https/mailto/tel only           → null
//   shell:pick_folder {defaultPath?} native folder picker                → path or null (cancelled)
//   shell:alert {message}           native message dialog                → null
//   shell:confirm {message}         native question dialog               → true/false
//   shell:version                                                        → "0.1.0"
//   shell:home_dir                                                       → the home directory
//   shell:normalize_path {path}     "~" expanded, "." and ".." resolved lexically
//   shell:notify {title, body, projectId, serviceId}
//                                   a desktop notification (the window only; web mode's page uses
//                                   the browser's); choosing it brings the window forward and
//                                   sends the page "shell-open-service" {projectId, serviceId}
//                                                                        → null
//   shell:startup_report            → {"stoppedProcesses": N}: what the core stopped at start
//                                     because an earlier, killed instance left it running; N the
//                                     first time, 0 after, so one start toasts once
//
// With test hooks on (KELDORA_TEST_HOOKS=1, tests and benchmarks only) three more exist:
//   shell:test_emit {name, payload, count}  emits `count` events from a pool thread; an object
//                                           payload gets "seq": 0..count-1
//   shell:test_report {...}                 prints "KELDORA_TEST_REPORT <json>" on stdout
//   shell:test_close                        asks the window to close, as the user would
// Any other `shell:` name gets the unknown-command error, like an unknown core command.
//
// Threads: call() on the main thread; the native parts answer on the main thread later.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/outbox.hpp"
#include "lib/dispatcher.hpp"
#include "lib/json.hpp"

namespace keldora {
class EventSink;
class TaskPool;
}  // namespace keldora

namespace keldora::shell {

inline constexpr std::string_view kShellPrefix = "shell:";

// A desktop notification about one service; `project_id` and `service_id` say what choosing it
// opens.
struct Notification {
  std::string title;
  std::string body;
  std::string project_id;
  std::string service_id;
};

// The parts that differ per front end. Main thread only; each replies exactly once.
class NativeUi {
 public:
  virtual ~NativeUi() = default;
  // Only the window has a place for notifications of its own.
  virtual void notify(const Notification&, ReplyFn reply) {
    reply(std::unexpected(std::string("desktop notifications are not available here")));
  }
  virtual void open_url(const std::string& url, ReplyFn reply) = 0;
  virtual void pick_folder(const std::optional<std::string>& start, ReplyFn reply) = 0;
  virtual void alert(const std::string& message, ReplyFn reply) = 0;
  virtual void confirm(const std::string& message, ReplyFn reply) = 0;
  // Test hook: close the window through the same path as the user's close request.
  virtual void request_close() = 0;
};

class Facilities {
 public:
  struct Options {
    NativeUi& ui;
    EventSink& events;
    TaskPool& pool;
    bool test_hooks = false;
    size_t startup_stopped_processes = 0;  // Core::startup_report()
  };
  explicit Facilities(Options options) : options_(options) {}

  void call(std::string_view name, const Json& args, ReplyFn reply);

 private:
  Options options_;
  bool startup_report_taken_ = false;
};

// The user's home directory: $HOME, else the account's.
[[nodiscard]] std::string home_directory();

// "~" and "~/x" expanded with `home`; "." and ".." resolved without touching the file system; no
// trailing slash except for the root. "" becomes ".".
[[nodiscard]] std::string normalize_path(std::string_view path, std::string_view home);

// Whether the test-only facilities are on for this process.
[[nodiscard]] bool test_hooks_enabled();

// The bridge's batch limits. Benchmarks (with test hooks on) may set KELDORA_BRIDGE_MAX_BATCH to
// compare one message per transfer with batching.
[[nodiscard]] bridge::OutboxLimits outbox_limits_from_environment();

}  // namespace keldora::shell
