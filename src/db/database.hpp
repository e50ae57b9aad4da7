#pragma once
// The one SQLite connection of the process, behind one mutex. Every operation takes the mutex for
// its whole duration, so operations are serialised; no other lock is ever taken while it is held.
// Thread-safe: any thread may call any operation.
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_error.hpp"
#include "db/log_records.hpp"
#include "db/log_segments.hpp"
#include "db/records.hpp"

namespace SQLite {
class Database;
}

namespace keldora::db {

class LogMatcher;
class LogWriter;

// The per-user data directory of the application: $XDG_DATA_HOME/<app id>, else
// ~/.local/share/<app id> (Linux); ~/Library/Application Support/<app id> (macOS).
[[nodiscard]] DbResult<std::filesystem::path> default_data_directory();

// The data directory a process works on: `option` (--data-dir) when not empty, else the per-user
// one; absolute either way, so that the lock, the socket and the service markers name one
// directory alike whatever the working directory of the process that looks.
[[nodiscard]] DbResult<std::filesystem::path> resolve_data_directory(
    const std::filesystem::path& option);

inline constexpr std::string_view kAppId = "dev.keldora.app";

// Makes `data_dir` and its `sqlite/` exist as directories of this user that nobody else may
// write: what it creates is 0700 (parents too), and an existing one that belongs to another user
// or that group or others can write is refused (Io, a text naming the directory), since whoever
// can write it can swap the database, whose service commands Keldora runs, or the control socket.
// `sqlite/` is narrowed to 0700 in passing. Every opener of a data directory calls it first.
[[nodiscard]] DbResult<void> prepare_data_directory(const std::filesystem::path& data_dir);

class Database {
 public:
  // Opens (creating, migrating and seeding as needed) `<data_dir>/sqlite/keldora.db`, after
  // `prepare_data_directory`; a new file is made 0600.
  // Fails with PathUnavailable, Io (the directory cannot be created, or is refused) or Sqlite
  // (open, schema, migration or seed); a file that is not a database is left untouched.
  [[nodiscard]] static DbResult<std::unique_ptr<Database>> initialise(
      const std::filesystem::path& data_dir);

  // Where `initialise(data_dir)` keeps the file.
  [[nodiscard]] static std::filesystem::path file_path(const std::filesystem::path& data_dir);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Projects and services. Ids given to reads are used as given (not trimmed); texts given to
  // writes are trimmed. Validation failures return before anything is written, and every write
  // is one transaction.
  [[nodiscard]] DbResult<std::vector<ProjectOptionPayload>> project_options();
  [[nodiscard]] DbResult<std::optional<ProjectOptionPayload>> project_option(
      std::string_view project_id);
  [[nodiscard]] DbResult<ProjectOptionPayload> create_project(const CreateProjectPayload& payload);
  // Links the project to a project file (an absolute path), or unlinks it (nullopt).
  [[nodiscard]] DbResult<void> set_project_file(std::string_view project_id,
                                                const std::optional<std::string>& file);
  // Name, description and tags, checked and cleaned as `create_project` does.
  [[nodiscard]] DbResult<void> update_project(std::string_view project_id,
                                              const CreateProjectPayload& payload);
  [[nodiscard]] DbResult<Service> create_service(const CreateServicePayload& payload);
  [[nodiscard]] DbResult<Service> update_service(const UpdateServicePayload& payload);
  [[nodiscard]] DbResult<void> delete_project(std::string_view project_id);
  [[nodiscard]] DbResult<void> delete_service(std::string_view project_id,
                                              std::string_view service_id);
  [[nodiscard]] DbResult<std::optional<Service>> service(std::string_view project_id,
                                                         std::string_view service_id);

  // Statuses and stored logs.
  [[nodiscard]] DbResult<void> set_service_status(std::string_view project_id,
                                                  std::string_view service_id,
                                                  std::string_view status);
  [[nodiscard]] DbResult<void> bulk_set_service_statuses(
      const std::vector<StatusUpdatePayload>& updates);
  // The newest kProjectLogsLines lines of each service of the project, oldest first, after
  // flushing the log writer.
  [[nodiscard]] DbResult<LogsMap> project_logs(std::string_view project_id);

  // Stored output (log_records.hpp). The writer every running service records through; it
  // lives as long as the Database, and is closed (flushed) first when the Database goes.
  [[nodiscard]] LogWriter& log_writer() { return *log_writer_; }
  // Flushes the writer, then answers from a read-only connection of its own (write-ahead
  // logging lets it read while lines are written), so a long search holds up neither the
  // writer nor the other store operations.
  [[nodiscard]] std::expected<LogPage, LogQueryError> query_logs(const LogQuery& query);

  // The log writer's operations.
  // The highest id the table ever gave out (0 for none).
  [[nodiscard]] DbResult<int64_t> last_log_seq();
  // The run of the service's newest stored line (0 for none).
  [[nodiscard]] DbResult<int64_t> last_log_run(std::string_view project_id,
                                               std::string_view service_id);
  // Appends the chunks' text to their services' segments (a new one once a segment holds
  // `segment_bytes`) and inserts a row per chunk (id: its first seq) in one transaction. Lines of
  // a service that no longer exists are left out; their sources are returned.
  [[nodiscard]] DbResult<std::vector<const LogSource*>> append_log_chunks(
      std::span<const PendingLogChunk> chunks, uint64_t segment_bytes);
  [[nodiscard]] DbResult<LogTally> log_tally(std::string_view project_id,
                                             std::string_view service_id);
  // Deletes the service's oldest rows until what remains of `current` fits `retention` (a row
  // goes whole, so up to one read's lines fewer may remain); returns what remains.
  [[nodiscard]] DbResult<LogTally> prune_logs(std::string_view project_id,
                                              std::string_view service_id, LogTally current,
                                              const LogRetention& retention);

 private:
  Database(std::filesystem::path path, std::unique_ptr<SQLite::Database> connection);
  [[nodiscard]] std::expected<LogPage, LogQueryError> query_logs_locked(const LogQuery& query,
                                                                        LogMatcher* matcher);

  // Drops the segments being appended to for these services (deleted: a new service of the same
  // id must not write into their files), then removes every segment file no row names.
  void forget_segments_locked(std::string_view project_id,
                              std::optional<std::string_view> service_id);

  std::filesystem::path path_;
  std::filesystem::path segments_;  // the directory of the segment files
  std::mutex mutex_;                // guards connection_ and open_segments_
  std::unique_ptr<SQLite::Database> connection_;
  std::map<std::pair<std::string, std::string>, OpenSegment> open_segments_;
  std::mutex reader_mutex_;  // guards reader_
  std::unique_ptr<SQLite::Database> reader_;
  std::unique_ptr<LogWriter> log_writer_;
};

// Lines per service in `get_project_logs`, and in the project records of `get_project_options`
// and `get_project` (the page reads the rest through `query_logs`).
inline constexpr int64_t kProjectLogsLines = 1000;
inline constexpr int64_t kProjectRecordLogsLines = 100;

// Identifier helpers (exposed for tests).
[[nodiscard]] std::string slugify(std::string_view name);
[[nodiscard]] std::string short_id();

}  // namespace keldora::db
