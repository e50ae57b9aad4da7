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
// Events of services outside the table are skipped. Log payloads are read without a JSON tree:
// everything before the line is the same for every line of one command and stream, so it is
// recognised by comparing bytes with the few seen last, and only the line itself is decoded.
// Not thread-safe: the caller serialises (the printing sink holds its lock).
#include <cstddef>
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
};

class LogFormat {
 public:
  LogFormat(std::vector<PrintedService> services, bool colour);

  // Appends the text for one event to `out` (nothing for events it does not print). Returns the
  // status change when the event was a `service-status` of a service of the table.
  std::optional<StatusChange> append(std::string& out, std::string_view name,
                                     std::string_view payload);

  [[nodiscard]] const std::vector<PrintedService>& services() const { return services_; }

 private:
  struct Prefix {
    std::string bytes;  // the payload up to and including `"line":"`
    std::optional<size_t> service;
    bool is_stderr = false;
  };

  const Prefix* prefix_of(std::string_view payload);
  [[nodiscard]] std::optional<size_t> find(std::string_view project_id,
                                           std::string_view service_id) const;
  void append_log(std::string& out, const Prefix& prefix, std::string_view escaped_line) const;
  std::optional<StatusChange> append_status(std::string& out, std::string_view payload) const;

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
