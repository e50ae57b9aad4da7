/*
 * Builds service, log and project records from SQLite rows, using SELECT statements on a database
 * the caller has opened. Service rows are read by column position through one shared column list.
 * Log rows hold their text themselves or point into a log segment, and are split back into single
 * lines. A project option is put together from both, with a limited number of log lines per
 * service.
 */
#include "db/rows.hpp"

#include <algorithm>

#include "db/database.hpp"

#include "db/sql.hpp"
#include "db/text.hpp"

namespace keldora::db {
namespace {

// `service_from_row` reads these by position, 0 to 14. Inserting or moving a name shifts the later
// indexes, so the two must change together.
constexpr const char* kServiceColumns =
    "id, name, display_name, description, directory, port, command, commands, status, "
    "depends_on, tags, readiness, restart, env, env_file";

// The row rule: a `services` row (in kServiceColumns order) to a Service.
Service service_from_row(SQLite::Statement& row) {
  Service service;
  service.id = text_column(row, 0);
  service.name = text_column(row, 1);
  service.display_name = text_column(row, 2);
  service.description = text_column(row, 3);
  service.directory = optional_column(row, 4);
  service.port = optional_column(row, 5);
  service.command = text_column(row, 6);
  // A chain is never empty once read: a missing or broken list falls back to the one command.
  const auto commands_text = optional_column(row, 7);
  auto commands = commands_text ? decode_string_list(*commands_text) : std::nullopt;
  // The test for empty is needed as well: a stored `[]` decodes without error but holds nothing to
  // run. With the command "run" it becomes a chain of just "run".
  if (commands && !commands->empty()) {
    service.commands = std::move(*commands);
  } else {
    service.commands = {service.command};
  }
  service.status = text_column(row, 8);
  // A list that cannot be decoded counts as empty, so one damaged column does not stop the service
  // from being read.
  service.depends_on = decode_string_list(text_column(row, 9)).value_or(std::vector<std::string>{});
  service.tags = decode_string_list(text_column(row, 10)).value_or(std::vector<std::string>{});
  if (const auto readiness = optional_column(row, 11)) {
    service.readiness = decode_readiness(*readiness);
  }
  service.restart = text_column(row, 12);
  service.env = decode_env(text_column(row, 13));
  service.env_file = optional_column(row, 14);
  return service;
}

}  // namespace

bool project_exists(SQLite::Database& db, std::string_view project_id) {
  SQLite::Statement query(db, "SELECT COUNT(1) FROM projects WHERE id = ?1");
  query.bind(1, std::string(project_id));
  // A COUNT without grouping yields one row even when nothing matches, so the step result needs no
  // check; the answer is in the number.
  query.executeStep();
  return query.getColumn(0).getInt64() > 0;
}

bool service_exists(SQLite::Database& db, std::string_view project_id,
                    std::string_view service_id) {
  SQLite::Statement query(db, "SELECT COUNT(1) FROM services WHERE project_id = ?1 AND id = ?2");
  query.bind(1, std::string(project_id));
  query.bind(2, std::string(service_id));
  query.executeStep();
  return query.getColumn(0).getInt64() > 0;
}

std::optional<Service> read_service(SQLite::Database& db, std::string_view project_id,
                                    std::string_view service_id) {
  SQLite::Statement query(db, std::string("SELECT ") + kServiceColumns +
                                  " FROM services WHERE project_id = ? AND id = ?");
  query.bind(1, std::string(project_id));
  query.bind(2, std::string(service_id));
  // The step loads the row that `service_from_row` reads, so it has to come first; no row means
  // there is no such service in this project.
  if (!query.executeStep()) return std::nullopt;
  return service_from_row(query);
}

LogsMap logs_for_project_locked(SQLite::Database& db, std::string_view project_id,
                                int64_t per_service) {
  // Newest rows first through the service's index, until the limit: a service with a long
  // history costs its limit, not its history.
  std::vector<std::string> services;
  {
    // Reads the ids to the end in a scope of its own, so this statement is closed before the log
    // queries start.
    SQLite::Statement query(db, "SELECT id FROM services WHERE project_id = ?");
    query.bind(1, std::string(project_id));
    while (query.executeStep()) services.push_back(text_column(query, 0));
  }
  SQLite::Statement query(db,
                          "SELECT line, line_count, segment, text_offset, text_bytes FROM "
                          "service_logs WHERE project_id = ? AND service_id = ? ORDER BY id DESC");
  SegmentTexts segment_texts(log_segments_directory(db.getFilename()));
  LogsMap logs;
  // Clamped before the cast, since a negative limit would turn into a huge unsigned number. A
  // limit of 0 reads no log rows and gives an empty map.
  const auto wanted = static_cast<size_t>(std::max<int64_t>(per_service, 0));
  for (std::string& service : services) {
    // The statement is reused for each service, and the loop below may stop in the middle of its
    // rows. SQLite refuses new bindings on a statement that is still running, so the reset must
    // come first.
    query.reset();
    query.bind(1, std::string(project_id));
    query.bind(2, service);
    std::vector<std::string> lines;
    // The size is tested first, so a full list does not fetch another row.
    while (lines.size() < wanted && query.executeStep()) {
      const auto text = row_text(query, 0, segment_texts);
      if (!text) continue;  // its segment is gone
      const int64_t count = std::max<int64_t>(query.getColumn(1).getInt64(), 1);
      // A row's lines, newest first (see log_records.hpp for how a row holds them).
      std::vector<std::string_view> row;
      std::string_view rest = *text;
      // Cuts from the back, at most count - 1 times. "a\nb\nc" with a count of 3 gives c, b, a;
      // with a count of 2 it gives c and then "a\nb", so extra line breaks stay within the row's
      // oldest line.
      for (int64_t i = 1; i < count; ++i) {
        const size_t at = rest.rfind('\n');
        if (at == std::string_view::npos) break;
        row.push_back(rest.substr(at + 1));
        rest = rest.substr(0, at);
      }
      row.push_back(rest);
      for (const std::string_view line : row) {
        // The limit can fall inside a row: with room for one more line, only the newest of the row
        // is taken. `emplace_back` copies the text, because the views must not outlive the row.
        if (lines.size() == wanted) break;
        lines.emplace_back(line);
      }
    }
    if (lines.empty()) continue;  // services without stored lines have no entry
    // Lines were gathered newest first, while the map promises oldest first.
    std::reverse(lines.begin(), lines.end());
    logs.emplace(std::move(service), std::move(lines));
  }
  return logs;
}

// Expects five neighbouring columns starting at `line_column`: line, count, segment, offset and
// byte length. A null segment means the text is in the row itself, and that view is good only
// until the statement steps or is reset.
std::optional<std::string_view> row_text(SQLite::Statement& row, int line_column,
                                         SegmentTexts& segments) {
  if (row.getColumn(line_column + 2).isNull()) {
    const SQLite::Column column = row.getColumn(line_column);
    // The byte length is passed along so that text containing a zero byte is not cut short.
    return std::string_view(column.getText(), static_cast<size_t>(column.getBytes()));
  }
  return segments.read(row.getColumn(line_column + 2).getInt64(),
                       row.getColumn(line_column + 3).getInt64(),
                       row.getColumn(line_column + 4).getInt64());
}

ProjectOptionPayload hydrate_project_option(SQLite::Database& db, std::string id, std::string name,
                                            std::string description, std::string_view tags_text,
                                            std::optional<std::string> file) {
  ProjectOptionPayload option;
  option.file = std::move(file);
  option.tags = decode_string_list(tags_text).value_or(std::vector<std::string>{});
  option.description = std::move(description);
  {
    // BINARY collation: byte order, as promised to the page.
    SQLite::Statement query(db,
                            std::string("SELECT ") + kServiceColumns +
                                " FROM services WHERE project_id = ? ORDER BY display_name ASC");
    query.bind(1, id);
    while (query.executeStep()) option.project.services.push_back(service_from_row(query));
  }
  option.project.logs = logs_for_project_locked(db, id, kProjectRecordLogsLines);
  // Moved only now, because the service query and the log lookup above still needed the id.
  option.project.id = std::move(id);
  option.project.name = std::move(name);
  return option;
}

}  // namespace keldora::db
