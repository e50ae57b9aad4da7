#pragma once
// `keldora logs PROJECT [SERVICE...] [-f] [-n N] [--since T] [--grep RE] [--stderr] [--json]`:
// a project's stored lines (all its services, or the named ones) merged in the order they were
// printed, each after its service's name as `keldora up` prints it (`name | line`, stderr
// `name ! line`), then with -f the live ones until Ctrl-C.
//
// The stored lines come from `query_logs` (the owner's when one runs, else a core in this
// process), newest pages first, printed oldest first; -n keeps the last N (default: all).
// --grep is a case-insensitive regular expression (ECMAScript syntax), --since a duration or a
// time (since_time.hpp); both and --stderr hold for the live lines too. --json prints one object a
// line: the stored line's form (`seq`, `serviceId`, `run`, `stream`, `time`, `line`, `demo`) after
// `projectId`. Lines of no run (the demonstration project's) are printed after a note on stderr.
//
// -f subscribes first (every line kept; the owner closes the connection should the reader fall
// behind past the stall budget), then reads the stored lines, then prints the live lines whose
// seq is past the last stored one: the owner's log writer stores every line numbered before a
// query, so nothing falls between the two and nothing shows twice. Falling behind ends it with
// "keldora: fell behind the service's output; N lines were not shown" and status 1; a reader of
// its output that goes away (`| head`) ends it quietly with 0. Bad options: a text and status 2.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keldora::cli {

struct LogsOptions {
  std::filesystem::path data_dir;  // resolved
  std::string project;
  std::vector<std::string> services;  // empty: every service of the project
  bool follow = false;
  std::optional<std::string> lines;  // -n, as typed
  std::optional<std::string> since;  // as typed
  std::optional<std::string> grep;
  bool stderr_only = false;
  bool json = false;
  bool colour = false;
};

// The process's exit status.
int run_logs(const LogsOptions& options);

}  // namespace keldora::cli
