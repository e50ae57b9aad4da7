// Stored log lines: the writer's inserts and pruning, the bounded reads of the project records,
// and `query_logs`'s search.
#include <algorithm>
#include <map>
#include <memory>
#include <variant>

#include "db/database.hpp"
#include "db/log_search.hpp"
#include "db/log_writer.hpp"
#include "db/rows.hpp"
#include "db/sql.hpp"

namespace keldora::db {
namespace {

constexpr int kReaderBusyTimeoutMs = 5000;

constexpr const char* kInsertStoredLine =
    "INSERT INTO service_logs (id, project_id, service_id, line, created_at, run, stream, "
    "time_ms) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7)";
constexpr const char* kLineColumns = "id, service_id, run, stream, time_ms, line";
constexpr const char* kSearchFunction = "keldora_match";

// Bound without a copy: the text outlives the statement's step.
void bind_view(sqlite3_stmt* statement, int index, std::string_view text) {
  ::sqlite3_bind_text(statement, index, text.empty() ? "" : text.data(),
                      static_cast<int>(text.size()), SQLITE_STATIC);
}

LogLine line_from_row(SQLite::Statement& row) {
  return LogLine{.seq = row.getColumn(0).getInt64(),
                 .service_id = text_column(row, 1),
                 .run = row.getColumn(2).getInt64(),
                 .stream = text_column(row, 3),
                 .time_ms = row.getColumn(4).getInt64(),
                 .line = text_column(row, 5)};
}

// `keldora_match(line)`: whether the search under way on the reading connection matches. Once
// the pattern proves unusable the statement fails, which ends the scan at once.
void match_line(sqlite3_context* context, int, sqlite3_value** values) {
  LogMatcher* matcher = *static_cast<LogMatcher**>(::sqlite3_user_data(context));
  if (matcher == nullptr) {
    ::sqlite3_result_int(context, 1);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(::sqlite3_value_text(values[0]));
  const auto size = static_cast<size_t>(::sqlite3_value_bytes(values[0]));
  const bool hit = matcher->matches(std::string_view(text == nullptr ? "" : text, size));
  if (matcher->gave_up()) {
    ::sqlite3_result_error(context, std::string(kPatternTooComplex).c_str(), -1);
    return;
  }
  ::sqlite3_result_int(context, hit ? 1 : 0);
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
    // The sequence remembers ids of rows deleted since (pruned, or of a deleted service).
    SQLite::Statement query(
        *connection_,
        "SELECT MAX(COALESCE((SELECT MAX(id) FROM service_logs), 0), "
        "COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'service_logs'), 0))");
    query.executeStep();
    return query.getColumn(0).getInt64();
  });
}

DbResult<int64_t> Database::last_log_run(std::string_view project_id, std::string_view service_id) {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<int64_t> {
    // Runs only grow with the ids, so the newest line has the highest run.
    SQLite::Statement query(*connection_,
                            "SELECT run FROM service_logs WHERE project_id = ? AND service_id = ? "
                            "ORDER BY id DESC LIMIT 1");
    query.bind(1, std::string(project_id));
    query.bind(2, std::string(service_id));
    return query.executeStep() ? query.getColumn(0).getInt64() : int64_t{0};
  });
}

DbResult<std::vector<const LogSource*>> Database::append_log_lines(
    std::span<const PendingLogLine> lines) {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<std::vector<const LogSource*>> {
    std::vector<const LogSource*> gone;
    if (lines.empty()) return gone;
    Transaction transaction(*connection_);
    sqlite3_stmt* raw = nullptr;
    if (const int rc =
            ::sqlite3_prepare_v2(connection_->getHandle(), kInsertStoredLine, -1, &raw, nullptr);
        rc != SQLITE_OK) {
      throw SQLite::Exception(connection_->getHandle(), rc);
    }
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> insert(raw, ::sqlite3_finalize);
    // A service deleted while it ran (its last lines arrive after the deletion) has no rows to
    // join; its lines are left out rather than failing the batch on the foreign key.
    std::map<const LogSource*, bool> exists;
    const LogSource* bound = nullptr;
    bool skip = false;
    for (const PendingLogLine& line : lines) {
      if (line.source != bound) {
        bound = line.source;
        auto known = exists.find(bound);
        if (known == exists.end()) {
          const bool there = service_exists(*connection_, bound->project_id, bound->service_id);
          if (!there) gone.push_back(bound);
          known = exists.emplace(bound, there).first;
        }
        skip = !known->second;
        if (!skip) {
          bind_view(raw, 2, bound->project_id);
          bind_view(raw, 3, bound->service_id);
          ::sqlite3_bind_int64(raw, 5, bound->run);
          bind_view(raw, 6, bound->stream);
        }
      }
      if (skip) continue;
      ::sqlite3_bind_int64(raw, 1, line.seq);
      bind_view(raw, 4, line.line);
      ::sqlite3_bind_int64(raw, 7, line.time_ms);
      const int rc = ::sqlite3_step(raw);
      ::sqlite3_reset(raw);
      if (rc != SQLITE_DONE) throw SQLite::Exception(connection_->getHandle(), rc);
    }
    transaction.commit();
    return gone;
  });
}

DbResult<LogTally> Database::log_tally(std::string_view project_id, std::string_view service_id) {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<LogTally> {
    SQLite::Statement query(*connection_,
                            "SELECT COUNT(1), COALESCE(SUM(LENGTH(CAST(line AS BLOB))), 0) "
                            "FROM service_logs WHERE project_id = ? AND service_id = ?");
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
    // Every step reads only rows that go: the cut by count is found in the index alone, oldest
    // first, and the bytes are summed over what is cut.
    int64_t cut = 0;  // rows with id <= cut go
    if (current.lines > retention.max_lines) {
      SQLite::Statement nth(*connection_,
                            "SELECT id FROM service_logs WHERE project_id = ? AND service_id = ? "
                            "ORDER BY id ASC LIMIT 1 OFFSET ?");
      nth.bind(1, project);
      nth.bind(2, service);
      nth.bind(3, static_cast<int64_t>(current.lines - retention.max_lines - 1));
      if (nth.executeStep()) cut = nth.getColumn(0).getInt64();
      SQLite::Statement gone(*connection_,
                             "SELECT COUNT(1), COALESCE(SUM(LENGTH(CAST(line AS BLOB))), 0) "
                             "FROM service_logs WHERE project_id = ? AND service_id = ? "
                             "AND id <= ?");
      gone.bind(1, project);
      gone.bind(2, service);
      gone.bind(3, cut);
      gone.executeStep();
      current.lines -= std::min<uint64_t>(current.lines, gone.getColumn(0).getInt64());
      current.bytes -= std::min<uint64_t>(current.bytes, gone.getColumn(1).getInt64());
    }
    if (current.bytes > retention.max_bytes) {
      SQLite::Statement oldest(*connection_,
                               "SELECT id, LENGTH(CAST(line AS BLOB)) FROM service_logs "
                               "WHERE project_id = ? AND service_id = ? AND id > ? "
                               "ORDER BY id ASC");
      oldest.bind(1, project);
      oldest.bind(2, service);
      oldest.bind(3, cut);
      while (current.bytes > retention.max_bytes && oldest.executeStep()) {
        cut = oldest.getColumn(0).getInt64();
        current.bytes -= std::min<uint64_t>(current.bytes, oldest.getColumn(1).getInt64());
        current.lines -= std::min<uint64_t>(current.lines, 1);
      }
    }
    if (cut > 0) {
      SQLite::Statement remove(*connection_,
                               "DELETE FROM service_logs WHERE project_id = ? AND service_id = ? "
                               "AND id <= ?");
      remove.bind(1, project);
      remove.bind(2, service);
      remove.bind(3, cut);
      remove.exec();
    }
    transaction.commit();
    return current;
  });
}

std::expected<LogPage, LogQueryError> Database::query_logs(const LogQuery& query) {
  std::optional<LogMatcher> matcher;
  if (!query.grep.empty()) {
    auto created = LogMatcher::create(query.grep, query.regex);
    if (!created)
      return std::unexpected(LogQueryError{.invalid_pattern = true, .text = created.error()});
    matcher.emplace(std::move(*created));
  }
  // Whatever was printed before the query is in the table when it runs.
  log_writer_->flush();
  std::lock_guard lock(reader_mutex_);
  try {
    if (!reader_) {
      auto reader = std::make_unique<SQLite::Database>(
          path_.string(), SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX, kReaderBusyTimeoutMs);
      const int rc = ::sqlite3_create_function_v2(reader->getHandle(), kSearchFunction, 1,
                                                  SQLITE_UTF8 | SQLITE_DIRECTONLY, &matcher_,
                                                  match_line, nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) throw SQLite::Exception(reader->getHandle(), rc);
      reader_ = std::move(reader);
    }
    LogPage page = query_logs_locked(query, matcher ? &*matcher : nullptr);
    matcher_ = nullptr;
    return page;
  } catch (const std::exception& e) {
    matcher_ = nullptr;
    if (matcher && matcher->gave_up()) {
      return std::unexpected(
          LogQueryError{.invalid_pattern = true, .text = std::string(kPatternTooComplex)});
    }
    return std::unexpected(LogQueryError{.invalid_pattern = false, .text = e.what()});
  }
}

LogPage Database::query_logs_locked(const LogQuery& query, LogMatcher* matcher) {
  LogPage page;
  if (query.service_ids && query.service_ids->empty()) return page;
  SQLite::Database& db = *reader_;
  const Filter base = base_filter(query);
  const int64_t limit = std::clamp<int64_t>(query.limit, 0, kMaxQueryLimit);

  if (matcher == nullptr) {
    SQLite::Statement count(db, "SELECT COUNT(1) FROM service_logs WHERE " + base.sql);
    base.bind(count);
    count.executeStep();
    page.total = static_cast<uint64_t>(count.getColumn(0).getInt64());

    Filter window = base;
    if (query.before_seq) {
      window.add("id < ?");
      window.values.emplace_back(*query.before_seq);
    }
    if (query.after_seq) {
      window.add("id > ?");
      window.values.emplace_back(*query.after_seq);
    }
    SQLite::Statement rows(db, std::string("SELECT ") + kLineColumns + " FROM service_logs WHERE " +
                                   window.sql + " ORDER BY id DESC LIMIT ?");
    window.bind(rows);
    rows.bind(static_cast<int>(window.values.size()) + 1, limit + 1);
    while (rows.executeStep()) {
      if (static_cast<int64_t>(page.lines.size()) == limit) {
        page.more = true;
        break;
      }
      page.lines.push_back(line_from_row(rows));
    }
  } else {
    // Every line of the filter is searched once, for the total; the table is read in id order
    // rather than through the project's index, a sequential read of pages instead of a lookup
    // per line.
    matcher_ = matcher;
    std::vector<int64_t> seqs;
    SQLite::Statement scan(db, "SELECT id FROM service_logs NOT INDEXED WHERE " + base.sql +
                                   " AND " + kSearchFunction + "(line) ORDER BY id DESC");
    base.bind(scan);
    while (scan.executeStep()) {
      ++page.total;
      const int64_t seq = scan.getColumn(0).getInt64();
      if (!in_window(query, seq)) continue;
      if (static_cast<int64_t>(seqs.size()) < limit) {
        seqs.push_back(seq);
      } else {
        page.more = true;
      }
    }
    matcher_ = nullptr;
    SQLite::Statement row(
        db, std::string("SELECT ") + kLineColumns + " FROM service_logs WHERE id = ?");
    for (const int64_t seq : seqs) {
      row.reset();
      row.bind(1, seq);
      if (row.executeStep()) page.lines.push_back(line_from_row(row));
    }
  }
  std::reverse(page.lines.begin(), page.lines.end());
  return page;
}

}  // namespace keldora::db
