#pragma once
// Turns the core's service events into the lines `keldora up` prints:
//
//   api      | listening on :3000        a line the service wrote to stdout
//   api      ! deprecated option         a line it wrote to stderr
//   api      | → [1 of 2] npm ci         a line of the runner's own (command headers, endings)
//   api      * running                   a status change, with its message when there is one
//
// Names are padded to the longest one so that the lines start in one column. With colour, each
// service's name and mark take one colour of a fixed palette and the stderr mark is red; the
// service's own text is passed through untouched (its own colours included).
//
// Events of services outside the table are skipped. Log payloads are read without a JSON tree
// when they come as the runner writes them (`line`, then only `run`, `seq` and `time`, or nothing,
// before the end): everything before the line is the same for every line of one command and
// stream, so it is recognised by comparing bytes with the few seen last, and only the line itself
// is decoded. A payload in any other shape (another key order, other keys after the line) is
// parsed in full, so the key order never decides what is printed. Not thread-safe: the caller
// serialises (the printing sink holds its lock).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldora::cli {

struct PrintedService {
  std::string project_id;
  std::string service_id;
  std::string name;  // what the line starts with
};

// A status change of a service of the table, as the caller needs it to follow the run.
struct StatusChange {
  size_t service = 0;  // index into the table
  std::string status;
  std::optional<std::string> message;
  // Where the service's run is: "waiting", "starting", "setup", "checking", "running", "error",
  // "restarting" or "ended" (runner/service_events.hpp); empty when the event carries none.
  std::string phase;
  std::optional<std::string> detail = {};  // what a waiting or checking service waits for
  std::optional<int64_t> step = {};        // setup: this command's number, and how many there are
  std::optional<int64_t> steps = {};
  std::optional<int64_t> restarts = {};
  std::optional<int64_t> retry_in_ms = {};
  std::optional<int64_t> ready_after_ms = {};  // only once a readiness check passed
};

// One event as the format reads it. Views into the payload it was read from: use it before that
// payload goes.
struct FormatEvent {
  enum class Kind { kSkipped, kLog, kStatus };
  Kind kind = Kind::kSkipped;
  size_t service = 0;  // index into the table (kLog, kStatus)
  bool is_stderr = false;
  std::string_view escaped_line;  // kLog: the JSON string body of the line, in the payload...
  std::string owned_line;         // ...or here, when the payload had to be parsed
  bool line_is_owned = false;
  // kLog, when the payload carries them: the line's run, stored row (seq) and time.
  std::optional<int64_t> run;
  std::optional<int64_t> seq;
  std::optional<int64_t> time_ms;
  StatusChange change;  // kStatus
};

class LogFormat {
 public:
  LogFormat(std::vector<PrintedService> services, bool colour);

  // What the event is: a line or a status of a service of the table, or nothing to print.
  [[nodiscard]] FormatEvent read(std::string_view name, std::string_view payload);
  // Appends the text of an event `read` returned.
  void append(std::string& out, const FormatEvent& event) const;
  // Both at once. Returns the status change when the event was a `service-status` of a service
  // of the table.
  std::optional<StatusChange> append(std::string& out, std::string_view name,
                                     std::string_view payload);
  // A line of the format's own for service `service`, marked like the runner's own lines.
  void append_note(std::string& out, size_t service, std::string_view text) const;
  // A line of service `service` as it was printed (not escaped), marked as stderr or not.
  void append_line(std::string& out, size_t service, bool is_stderr, std::string_view text) const;
  // A line of a service's output as the service wrote it: what `append` prints for its
  // `service-log` event (text that is not UTF-8 repaired the same way).
  void append_text(std::string& out, size_t service, bool is_stderr, std::string_view text) const;
  // The index of a printed service.
  [[nodiscard]] std::optional<size_t> find(std::string_view project_id,
                                           std::string_view service_id) const;

  [[nodiscard]] const std::vector<PrintedService>& services() const { return services_; }

 private:
  struct Prefix {
    std::string bytes;  // the payload up to and including `"line":"`
    std::optional<size_t> service;
    bool is_stderr = false;
  };

  const Prefix* prefix_of(std::string_view payload);
  void read_log(FormatEvent& event, std::string_view payload);
  void read_status(FormatEvent& event, std::string_view payload) const;

  std::vector<PrintedService> services_;
  // Per service: the name padded (and coloured) with each mark, ready to copy.
  std::vector<std::string> out_lead_, err_lead_, status_lead_;
  std::string line_end_;
  std::vector<Prefix> recent_;  // most recently used first
};

// The JSON string body `escaped` (no quotes) decoded and appended to `out`. Invalid escapes are
// copied as they are: the core never sends them, and a line is better shown than lost.
void append_unescaped(std::string& out, std::string_view escaped);

}  // namespace keldora::cli
