// Stored log lines: the writer's inserts and pruning, the bounded reads of the project records,
// and `query_logs`'s search.
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <variant>

#include "db/database.hpp"
#include "db/log_search.hpp"
#include "db/log_segments.hpp"
#include "db/log_writer.hpp"
#include "db/rows.hpp"
#include "db/sql.hpp"

namespace keldora::db {
namespace {

constexpr int kReaderBusyTimeoutMs = 5000;

constexpr const char* kInsertStoredLines =
    "INSERT INTO service_logs (id, project_id, service_id, line, created_at, run, stream, "
    "time_ms, line_count, segment, text_offset, text_bytes) VALUES ";
constexpr const char* kInsertRow = "(?, ?, ?, '', NULL, ?, ?, ?, ?, ?, ?, ?)";
constexpr int kInsertColumns = 10;
constexpr size_t kRowsPerInsert = 64;
constexpr const char* kRowColumns =
    "id, service_id, run, stream, time_ms, line, line_count, segment, text_offset, text_bytes";
// A row's bytes of text, wherever it is kept.
constexpr const char* kRowBytes =
    "CASE WHEN segment IS NULL THEN LENGTH(CAST(line AS BLOB)) ELSE text_bytes END";

// Bound without a copy: the text outlives the statement's step.
void bind_view(sqlite3_stmt* statement, int index, std::string_view text) {
  ::sqlite3_bind_text(statement, index, text.empty() ? "" : text.data(),
                      static_cast<int>(text.size()), SQLITE_STATIC);
}

// The lines of a row, newest first: `f(index, line)` for index count - 1 down to 0, until it
// returns false (then false). A row of one line is that line, "\n" and all.
template <typename F>
bool lines_newest_first(std::string_view text, int64_t count, F&& f) {
  size_t end = text.size();
  for (int64_t i = count - 1; i > 0; --i) {
    const void* found = end == 0 ? nullptr : ::memrchr(text.data(), '\n', end);
    if (found == nullptr) return f(i, text.substr(0, end));  // fewer lines than counted
    const size_t at = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    if (!f(i, text.substr(at + 1, end - at - 1))) return false;
    end = at;
  }
  return f(0, text.substr(0, end));
}

// The WHERE clause of a query and its values, in order.
struct Filter {
  std::string sql;
  std::vector<std::variant<std::string, int64_t>> values;

  void add(std::string_view clause) {
    sql += sql.empty() ? "" : " AND ";
    sql += clause;
  }
  void bind(SQLite::Statement& statement, int first = 1) const {
    int index = first;
    for (const auto& value : values) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        statement.bind(index++, *text);
      } else {
        statement.bind(index++, std::get<int64_t>(value));
      }
    }
  }
};

Filter base_filter(const LogQuery& query) {
  Filter filter;
  filter.add("project_id = ?");
  filter.values.emplace_back(query.project_id);
  if (query.service_ids) {
    std::string in = "service_id IN (";
    for (size_t i = 0; i < query.service_ids->size(); ++i) {
      in += i == 0 ? "?" : ", ?";
      filter.values.emplace_back((*query.service_ids)[i]);
    }
    filter.add(in + ")");
  }
  if (query.since_ms) {
    filter.add("time_ms >= ?");
    filter.values.emplace_back(*query.since_ms);
  }
  if (query.stderr_only) filter.add("stream = 'stderr'");
  return filter;
}

bool in_window(const LogQuery& query, int64_t seq) {
  return (!query.before_seq || seq < *query.before_seq) &&
         (!query.after_seq || seq > *query.after_seq);
}

}  // namespace

DbResult<LogsMap> Database::project_logs(std::string_view project_id) {
  log_writer_->flush();
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<LogsMap> {
    return logs_for_project_locked(*connection_, project_id, kProjectLogsLines);
  });
}

DbResult<int64_t> Database::last_log_seq() {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<int64_t> {
    // Rows never overlap, so the newest row holds the highest seq; the sequence remembers the
    // ids of rows deleted since (pruned, or of a deleted service).
    SQLite::Statement query(
        *connection_,
        "SELECT MAX(COALESCE((SELECT id + line_count - 1 FROM service_logs ORDER BY id DESC "
        "LIMIT 1), 0), COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'service_logs'), "
        "0))");
    query.executeStep();
    return query.getColumn(0).getInt64();
  });
}

DbResult<int64_t> Database::last_log_run(std::string_view project_id, std::string_view service_id) {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<int64_t> {
    // Runs only grow with the ids, so the newest row has the highest run.
    SQLite::Statement query(*connection_,
                            "SELECT run FROM service_logs WHERE project_id = ? AND service_id = ? "
                            "ORDER BY id DESC LIMIT 1");
    query.bind(1, std::string(project_id));
    query.bind(2, std::string(service_id));
    return query.executeStep() ? query.getColumn(0).getInt64() : int64_t{0};
  });
}

DbResult<std::vector<const LogSource*>> Database::append_log_chunks(
    std::span<const PendingLogChunk> chunks, uint64_t segment_bytes) {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<std::vector<const LogSource*>> {
    std::vector<const LogSource*> gone;
    if (chunks.empty()) return gone;
    // A service deleted while it ran (its last lines arrive after the deletion) has no rows to
    // join; its lines are left out. That is checked once per source here, under the lock the
    // batch holds, so the foreign key need not be looked up again for every row: it is off for
    // the batch (a pragma that takes effect only outside a transaction), and on again after.
    std::map<const LogSource*, bool> exists;
    std::vector<PendingLogChunk> kept;
    kept.reserve(chunks.size());
    for (const PendingLogChunk& chunk : chunks) {
      auto known = exists.find(chunk.source);
      if (known == exists.end()) {
        const bool there =
            service_exists(*connection_, chunk.source->project_id, chunk.source->service_id);
        if (!there) gone.push_back(chunk.source);
        known = exists.emplace(chunk.source, there).first;
      }
      if (known->second) kept.push_back(chunk);
    }
    connection_->exec("PRAGMA foreign_keys = OFF");
    struct KeysBackOn {
      SQLite::Database& db;
      ~KeysBackOn() {
        ::sqlite3_exec(db.getHandle(), "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
      }
    } keys_back_on{*connection_};
    Transaction transaction(*connection_);
    try {
      // The text first, so that no committed row names bytes not yet written; a service's
      // consecutive chunks lie side by side in the writer's queue and go in one write.
      struct Placed {
        int64_t segment;
        uint64_t offset;
      };
      std::vector<Placed> placed;
      placed.reserve(kept.size());
      // Text placed (its segment's size counts it) but not yet written.
      OpenSegment* pending_segment = nullptr;
      uint64_t pending_offset = 0;
      std::string_view pending;
      const auto write_pending = [&] {
        if (pending_segment != nullptr) {
          write_to_segment(segments_, *pending_segment, pending_offset, pending);
        }
        pending_segment = nullptr;
        pending = {};
      };
      for (const PendingLogChunk& chunk : kept) {
        const std::pair<std::string, std::string> key(chunk.source->project_id,
                                                      chunk.source->service_id);
        auto open = open_segments_.find(key);
        if (open == open_segments_.end() || open->second.size >= segment_bytes) {
          if (open != open_segments_.end() && &open->second == pending_segment) write_pending();
          SQLite::Statement create(
              *connection_, "INSERT INTO log_segments (project_id, service_id) VALUES (?, ?)");
          create.bind(1, key.first);
          create.bind(2, key.second);
          create.exec();
          open = open_segments_
                     .insert_or_assign(key,
                                       create_segment(segments_, connection_->getLastInsertRowid()))
                     .first;
        }
        OpenSegment& segment = open->second;
        placed.push_back({segment.id, segment.size});
        segment.size += chunk.text.size();
        if (pending_segment == &segment && pending.data() + pending.size() == chunk.text.data()) {
          pending = std::string_view(pending.data(), pending.size() + chunk.text.size());
        } else {
          write_pending();
          pending_segment = &segment;
          pending_offset = placed.back().offset;
          pending = chunk.text;
        }
      }
      write_pending();

      // Many rows per statement: a quiet service's reads are rows of a line or two each.
      using StatementPtr = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;
      const auto prepare = [&](size_t rows) {
        std::string sql = kInsertStoredLines;
        for (size_t i = 0; i < rows; ++i) {
          if (i != 0) sql += ", ";
          sql += kInsertRow;
        }
        sqlite3_stmt* raw = nullptr;
        if (const int rc =
                ::sqlite3_prepare_v2(connection_->getHandle(), sql.c_str(), -1, &raw, nullptr);
            rc != SQLITE_OK) {
          throw SQLite::Exception(connection_->getHandle(), rc);
        }
        return StatementPtr(raw, ::sqlite3_finalize);
      };
      StatementPtr full(nullptr, ::sqlite3_finalize);
      size_t done = 0;
      while (done < kept.size()) {
        const size_t rows = std::min(kept.size() - done, kRowsPerInsert);
        StatementPtr partial(nullptr, ::sqlite3_finalize);
        if (rows == kRowsPerInsert && !full) full = prepare(kRowsPerInsert);
        if (rows != kRowsPerInsert) partial = prepare(rows);
        sqlite3_stmt* const statement = partial ? partial.get() : full.get();
        for (size_t i = 0; i < rows; ++i) {
          const PendingLogChunk& chunk = kept[done + i];
          const Placed& where = placed[done + i];
          const int at = static_cast<int>(i) * kInsertColumns;
          ::sqlite3_bind_int64(statement, at + 1, chunk.first_seq);
          bind_view(statement, at + 2, chunk.source->project_id);
          bind_view(statement, at + 3, chunk.source->service_id);
          ::sqlite3_bind_int64(statement, at + 4, chunk.source->run);
          bind_view(statement, at + 5, chunk.source->stream);
          ::sqlite3_bind_int64(statement, at + 6, chunk.time_ms);
          ::sqlite3_bind_int64(statement, at + 7, chunk.count);
          ::sqlite3_bind_int64(statement, at + 8, where.segment);
          ::sqlite3_bind_int64(statement, at + 9, static_cast<int64_t>(where.offset));
          ::sqlite3_bind_int64(statement, at + 10, static_cast<int64_t>(chunk.text.size()));
        }
        const int rc = ::sqlite3_step(statement);
        ::sqlite3_reset(statement);
        if (rc != SQLITE_DONE) throw SQLite::Exception(connection_->getHandle(), rc);
        done += rows;
      }
    } catch (...) {
      // The segments' state no longer matches what the table will hold: later lines begin new
      // ones (a rolled-back segment's file is emptied when its id comes again).
      open_segments_.clear();
      throw;
    }
    for (auto& [key, segment] : open_segments_) segment.fd.reset();
    transaction.commit();
    return gone;
  });
}

DbResult<LogTally> Database::log_tally(std::string_view project_id, std::string_view service_id) {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<LogTally> {
    SQLite::Statement query(*connection_,
                            std::string("SELECT COALESCE(SUM(line_count), 0), COALESCE(SUM(") +
                                kRowBytes +
                                "), 0) FROM service_logs WHERE project_id = ? AND service_id = ?");
    query.bind(1, std::string(project_id));
    query.bind(2, std::string(service_id));
    query.executeStep();
    return LogTally{.lines = static_cast<uint64_t>(query.getColumn(0).getInt64()),
                    .bytes = static_cast<uint64_t>(query.getColumn(1).getInt64())};
  });
}

DbResult<LogTally> Database::prune_logs(std::string_view project_id, std::string_view service_id,
                                        LogTally current, const LogRetention& retention) {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<LogTally> {
    const std::string project(project_id);
    const std::string service(service_id);
    Transaction transaction(*connection_);
    // Oldest rows first, reading only those that go (and the first that stays).
    int64_t cut = 0;  // rows with id <= cut go
    {
      SQLite::Statement oldest(*connection_, std::string("SELECT id, line_count, ") + kRowBytes +
                                                 " FROM service_logs WHERE project_id = ? AND "
                                                 "service_id = ? ORDER BY id ASC");
      oldest.bind(1, project);
      oldest.bind(2, service);
      while ((current.lines > retention.max_lines || current.bytes > retention.max_bytes) &&
             oldest.executeStep()) {
        cut = oldest.getColumn(0).getInt64();
        current.lines -= std::min<uint64_t>(current.lines, oldest.getColumn(1).getInt64());
        current.bytes -= std::min<uint64_t>(current.bytes, oldest.getColumn(2).getInt64());
      }
    }
    std::set<int64_t> dropped;
    if (cut > 0) {
      SQLite::Statement remove(*connection_,
                               "DELETE FROM service_logs WHERE project_id = ? AND service_id = ? "
                               "AND id <= ?");
      remove.bind(1, project);
      remove.bind(2, service);
      remove.bind(3, cut);
      remove.exec();
      // Every segment older than the one the oldest remaining line is in goes too. The segment
      // being appended to is the newest, and holds the newest lines, so it always stays.
      SQLite::Statement old(*connection_,
                            "DELETE FROM log_segments WHERE project_id = ?1 AND service_id = ?2 "
                            "AND id < (SELECT segment FROM service_logs WHERE project_id = ?1 AND "
                            "service_id = ?2 AND segment IS NOT NULL ORDER BY id ASC LIMIT 1) "
                            "RETURNING id");
      old.bind(1, project);
      old.bind(2, service);
      while (old.executeStep()) dropped.insert(old.getColumn(0).getInt64());
    }
    transaction.commit();
    remove_segment_files(segments_, dropped);
    return current;
  });
}

std::expected<LogPage, LogQueryError> Database::query_logs(const LogQuery& query) {
  std::optional<LogMatcher> matcher;
  if (!query.grep.empty()) {
    auto created = LogMatcher::create(query.grep, query.regex);
    if (!created) {
      return std::unexpected(LogQueryError{.invalid_pattern = true, .text = created.error()});
    }
    matcher.emplace(std::move(*created));
  }
  // Whatever was printed before the query is in the table when it runs.
  log_writer_->flush();
  std::lock_guard lock(reader_mutex_);
  try {
    if (!reader_) {
      auto reader = std::make_unique<SQLite::Database>(
          path_.string(), SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX, kReaderBusyTimeoutMs);
      // A search reads every page of the project's lines: mapped, not copied.
      reader->exec("PRAGMA mmap_size = 268435456; PRAGMA cache_size = -16384;");
      reader_ = std::move(reader);
    }
    return query_logs_locked(query, matcher ? &*matcher : nullptr);
  } catch (const std::exception& e) {
    return std::unexpected(LogQueryError{.invalid_pattern = false, .text = e.what()});
  }
}

std::expected<LogPage, LogQueryError> Database::query_logs_locked(const LogQuery& query,
                                                                  LogMatcher* matcher) {
  LogPage page;
  if (query.service_ids && query.service_ids->empty()) return page;
  SQLite::Database& db = *reader_;
  SegmentTexts segment_texts(segments_);
  const Filter base = base_filter(query);
  const auto limit = static_cast<size_t>(std::clamp<int64_t>(query.limit, 0, kMaxQueryLimit));

  if (matcher == nullptr) {
    SQLite::Statement count(
        db, "SELECT COALESCE(SUM(line_count), 0) FROM service_logs WHERE " + base.sql);
    base.bind(count);
    count.executeStep();
    page.total = static_cast<uint64_t>(count.getColumn(0).getInt64());
  }
  // Newest rows first; every line of the filter is looked at when a search needs the total,
  // otherwise only until the page is full and one more line shows there is more.
  Filter rows_filter = base;
  if (query.before_seq && matcher == nullptr) {
    rows_filter.add("id < ?");
    rows_filter.values.emplace_back(*query.before_seq);
  }
  SQLite::Statement rows(db, std::string("SELECT ") + kRowColumns + " FROM service_logs WHERE " +
                                 rows_filter.sql + " ORDER BY id DESC");
  rows_filter.bind(rows);
  bool full_and_more = false;
  bool gave_up = false;
  while (!full_and_more && !gave_up && rows.executeStep()) {
    const int64_t first_seq = rows.getColumn(0).getInt64();
    const int64_t count = std::max<int64_t>(rows.getColumn(6).getInt64(), 1);
    // Rows below the window only matter for the total.
    if (matcher == nullptr && query.after_seq && first_seq + count - 1 <= *query.after_seq) break;
    const auto text = row_text(rows, 5, segment_texts);
    if (!text) continue;  // pruned since the row was read
    lines_newest_first(*text, count, [&](int64_t index, std::string_view line) {
      const int64_t seq = first_seq + index;
      if (matcher != nullptr) {
        if (!matcher->matches(line)) {
          gave_up = matcher->gave_up();
          return !gave_up;
        }
        ++page.total;
      }
      if (!in_window(query, seq)) return true;
      if (page.lines.size() == limit) {
        page.more = true;
        full_and_more = matcher == nullptr;
        return !full_and_more;
      }
      page.lines.push_back(LogLine{.seq = seq,
                                   .service_id = text_column(rows, 1),
                                   .run = rows.getColumn(2).getInt64(),
                                   .stream = text_column(rows, 3),
                                   .time_ms = rows.getColumn(4).getInt64(),
                                   .line = std::string(line)});
      return true;
    });
  }
  if (gave_up) {
    return std::unexpected(
        LogQueryError{.invalid_pattern = true, .text = std::string(kPatternTooComplex)});
  }
  std::reverse(page.lines.begin(), page.lines.end());
  return page;
}

void Database::forget_segments_locked(std::string_view project_id,
                                      std::optional<std::string_view> service_id) {
  std::erase_if(open_segments_, [&](const auto& entry) {
    return entry.first.first == project_id && (!service_id || entry.first.second == *service_id);
  });
  std::set<int64_t> known;
  SQLite::Statement ids(*connection_, "SELECT id FROM log_segments");
  while (ids.executeStep()) known.insert(ids.getColumn(0).getInt64());
  SQLite::Statement highest(*connection_,
                            "SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = "
                            "'log_segments'), 0)");
  highest.executeStep();
  remove_orphan_segment_files(segments_, known, highest.getColumn(0).getInt64());
}

}  // namespace keldora::db
