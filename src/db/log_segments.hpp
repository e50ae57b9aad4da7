#pragma once
// The text of stored log lines, in segment files beside the database.
//
// A row of `service_logs` written by a run names its text by `segment`, `text_offset` and
// `text_bytes`: a byte range of the file `<directory of the database>/logs/<segment>.log`. Rows
// of older files (and the demonstration seed's) hold their text in `line` and no segment. Each
// segment belongs to one service (a `log_segments` row, which the service's deletion takes with
// it) and is appended to until it reaches its size, then a new one begins; retention deletes a
// service's oldest rows, and with them every segment older than the one its oldest remaining row
// is in.
//
// Why files and not the table: SQLite writes every byte twice (the write-ahead log, then the
// checkpoint into the file) and walks its page structures for each; a million lines of output
// cost several times what printing them does. A segment takes each byte once, with one write per
// batch of a service's lines, and the table keeps only small rows to find them by.
//
// The text is written before the rows that name it are committed, so a committed row never
// names bytes that were not written (a power loss aside: a range that reads short is skipped,
// never shown as other text). A file no `log_segments` row names (its service was deleted) is
// removed by `remove_orphan_segment_files`; one of a failed transaction is emptied when its id
// comes again.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/unique_fd.hpp"

namespace keldora::db {

// `<directory of the database file>/logs`.
[[nodiscard]] std::filesystem::path log_segments_directory(const std::filesystem::path& db_file);

// A segment being appended to (the log writer's, under the Database's lock). `size` counts the
// bytes placed in it, some of which may still be on their way; its file is open only while a
// batch is written, so a Keldora with many services holds no descriptor per service.
struct OpenSegment {
  int64_t id = 0;
  uint64_t size = 0;
  UniqueFd fd;
};

// Creates (or empties: an id handed out by a transaction that failed may come again) the file of
// segment `id`, 0600, in `directory` (made 0700 when missing), and leaves it open. Throws
// std::system_error.
[[nodiscard]] OpenSegment create_segment(const std::filesystem::path& directory, int64_t id);

// Writes `text` at `offset` of the segment's file, opening it first when it is closed. Throws
// std::system_error (the file is gone, the disk is full, ...).
void write_to_segment(const std::filesystem::path& directory, OpenSegment& segment, uint64_t offset,
                      std::string_view text);

// Removes the files of these segments; a file already gone is no error.
void remove_segment_files(const std::filesystem::path& directory, const std::set<int64_t>& ids);

// Removes every `<id>.log` of `directory` whose id is at most `highest` and not in `known`.
// Anything else is left: a higher id may be a segment another connection is making right now (its
// row not yet committed).
void remove_orphan_segment_files(const std::filesystem::path& directory,
                                 const std::set<int64_t>& known, int64_t highest);

// Reads rows' texts from their segments, keeping a few files open for the rows that follow (one
// query's worth). Not thread-safe.
class SegmentTexts {
 public:
  explicit SegmentTexts(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // The `bytes` bytes at `offset` of segment `id`; nullopt when the file is gone (pruned meanwhile)
  // or holds fewer bytes. The view is valid until the next call.
  [[nodiscard]] std::optional<std::string_view> read(int64_t id, int64_t offset, int64_t bytes);

 private:
  std::filesystem::path directory_;
  std::map<int64_t, UniqueFd> files_;
  std::string buffer_;
};

}  // namespace keldora::db
