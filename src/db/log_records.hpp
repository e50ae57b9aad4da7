#pragma once
// Stored log lines: what the log writer hands to the database, what a query asks and answers.
//
// Every line a service printed (stream "stdout" or "stderr") or one of the chain's own lines
// ("system") is stored with the ms time it was read and the run it belongs to: each start of a
// service (and each restart) is a new run, numbered per service from 1, the numbers surviving
// restarts of Keldora. Run 0 marks lines that no run printed: the demonstration seed's and those
// of files written before lines were stored. Each line has a `seq`, the number its live
// `service-log` event carries, so a client joins history and live lines on it.
//
// A row of `service_logs` holds the lines of one read of one stream: `line_count` lines, joined by
// "\n", whose seqs are `id`, `id` + 1, ... (a line that itself holds a "\n" gets a row of its
// own; rows of older files hold one line each, `line_count` 1, so their seq is their id). A chatty
// service's million lines are then about a thousand rows: storing them costs a fraction of what
// printing them does, and a search reads them as a few large texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldora::db {

// The newest lines kept per service: whichever bound comes first. Pruning goes oldest first.
struct LogRetention {
  uint64_t max_lines = 100'000;
  uint64_t max_bytes = 50'000'000;  // of line text
};

// Where a stored line came from; shared by every line of one command's stream in one run.
struct LogSource {
  std::string project_id;
  std::string service_id;
  int64_t run = 0;
  std::string stream;
};

// The lines of one read on their way to the table: `count` lines joined by "\n" (or one line
// that may hold "\n"), numbered from `first_seq`. The views stay valid for the call that takes
// them.
struct PendingLogChunk {
  int64_t first_seq = 0;
  int64_t time_ms = 0;
  const LogSource* source = nullptr;
  uint32_t count = 0;
  std::string_view text;
};

// What is stored for one service: its lines and their bytes (of text, separators included).
struct LogTally {
  uint64_t lines = 0;
  uint64_t bytes = 0;
};

// `query_logs`: the newest `limit` lines matching every filter and lying between `after_seq` and
// `before_seq`, in ascending seq; `more` when matching lines older than those returned lie in
// that window too; `total` the lines matching the filters in the whole store (the window and the
// limit aside), for "n of m".
struct LogQuery {
  std::string project_id;
  std::optional<std::vector<std::string>> service_ids;  // nullopt: every service
  std::optional<int64_t> before_seq;
  std::optional<int64_t> after_seq;
  int64_t limit = 1000;
  std::optional<int64_t> since_ms;
  std::string grep;  // empty: no text filter
  bool regex = false;
  bool stderr_only = false;
};

inline constexpr int64_t kDefaultQueryLimit = 1000;
inline constexpr int64_t kMaxQueryLimit = 10'000;

struct LogLine {
  int64_t seq = 0;
  std::string service_id;
  int64_t run = 0;
  std::string stream;
  int64_t time_ms = 0;
  std::string line;
  [[nodiscard]] bool demo() const { return run == 0; }
};

struct LogPage {
  std::vector<LogLine> lines;
  bool more = false;
  uint64_t total = 0;
};

// What a failed query reports: the store's error, or a pattern that cannot be searched (its
// reason, without the "invalid search pattern: " lead).
struct LogQueryError {
  bool invalid_pattern = false;
  std::string text;
};

}  // namespace keldora::db
