#include "db/database.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "db/log_search.hpp"
#include "db/log_writer.hpp"
#include "db/schema.hpp"
#include "db/sql.hpp"

namespace keldora::db {
namespace {

// Another Keldora process (a `keldora call` while the window is open) may hold the write lock for
// a moment; wait for it rather than failing at once.
constexpr int kBusyTimeoutMs = 5000;

// A new database file is made here, 0600, rather than by SQLite with the umask's mode (0644):
// it holds the service commands and whatever secrets they carry. SQLite takes an empty file as a
// new database, and gives the journal files the database file's mode.
void create_private_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);  // otherwise it exists, or SQLite's open reports what is wrong
}

void open_schema(SQLite::Database& connection) {
  // Reading first proves the file is a database before anything is written: a file that is not
  // one (or is damaged) fails here and stays exactly as it was.
  connection.exec("SELECT COUNT(1) FROM sqlite_master");
  connection.exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL;");
  // Stored output makes the file large: pages read through a mapping rather than copied, a page
  // cache that holds a batch's indices, and a write-ahead log cut back after a burst.
  connection.exec(
      "PRAGMA mmap_size = 268435456; PRAGMA cache_size = -16384; "
      "PRAGMA journal_size_limit = 16777216;");
  // Switching to write-ahead logging rewrites the file header. A file that needs the legacy
  // migration switches only after it, so that a failed migration leaves the file byte-for-byte
  // as it was; every other file switches first, which makes the schema steps cheaper.
  const bool migrate_first = needs_legacy_migration(connection);
  if (!migrate_first) connection.exec("PRAGMA journal_mode = WAL;");
  bring_schema_up_to_date(connection);
  if (migrate_first) connection.exec("PRAGMA journal_mode = WAL;");
  seed_if_empty(connection);
}

}  // namespace

std::filesystem::path Database::file_path(const std::filesystem::path& data_dir) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(data_dir, error);
  return (error ? data_dir : absolute) / "sqlite" / "keldora.db";
}

DbResult<std::unique_ptr<Database>> Database::initialise(const std::filesystem::path& data_dir) {
  // An absolute path also keeps SQLite from reading a "file:" directory name as a URI.
  std::error_code error;
  const std::filesystem::path directory = std::filesystem::absolute(data_dir, error) / "sqlite";
  if (error) return std::unexpected(DbError::io(error.message()));
  if (auto ready = prepare_data_directory(data_dir); !ready) return std::unexpected(ready.error());
  const std::filesystem::path path = directory / "keldora.db";
  create_private_file(path);

  return guarded([&]() -> DbResult<std::unique_ptr<Database>> {
    // The Database mutex serialises every use, so SQLite's own connection mutex is not needed.
    auto connection = std::make_unique<SQLite::Database>(
        path.string(),
        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX,
        kBusyTimeoutMs);
    open_schema(*connection);
    std::unique_ptr<Database> db(new Database(path, std::move(connection)));
    {
      // What a failed batch, or a Keldora stopped while deleting a service, left behind.
      std::lock_guard lock(db->mutex_);
      db->forget_segments_locked({}, std::nullopt);
    }
    db->log_writer_ = std::make_unique<LogWriter>(*db, LogWriter::options_from_environment());
    return db;
  });
}

Database::Database(std::filesystem::path path, std::unique_ptr<SQLite::Database> connection)
    : path_(std::move(path)),
      segments_(log_segments_directory(path_)),
      connection_(std::move(connection)) {}

Database::~Database() {
  // Its last lines go into the table while the connection is still there.
  if (log_writer_) log_writer_->close();
}

}  // namespace keldora::db
