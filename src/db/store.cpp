// Projects and services: reads, creation with identifier choice, updates and deletion.
#include "db/database.hpp"
#include "db/ids.hpp"
#include "db/rows.hpp"
#include "db/sql.hpp"
#include "db/text.hpp"
#include "lib/utf8.hpp"

namespace keldora::db {
namespace {

std::unexpected<DbError> invalid(std::string message) {
  return std::unexpected(DbError::validation(std::move(message)));
}

}  // namespace

DbResult<std::vector<ProjectOptionPayload>> Database::project_options() {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<std::vector<ProjectOptionPayload>> {
    auto& db = *connection_;
    std::vector<ProjectOptionPayload> options;
    SQLite::Statement query(db,
                            "SELECT id, name, description, tags FROM projects ORDER BY name ASC");
    while (query.executeStep()) {
      options.push_back(hydrate_project_option(db, text_column(query, 0), text_column(query, 1),
                                               text_column(query, 2), text_column(query, 3)));
    }
    return options;
  });
}

DbResult<std::optional<ProjectOptionPayload>> Database::project_option(
    std::string_view project_id) {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<std::optional<ProjectOptionPayload>> {
    auto& db = *connection_;
    SQLite::Statement query(db, "SELECT id, name, description, tags FROM projects WHERE id = ?");
    query.bind(1, std::string(project_id));
    if (!query.executeStep()) return std::nullopt;
    return hydrate_project_option(db, text_column(query, 0), text_column(query, 1),
                                  text_column(query, 2), text_column(query, 3));
  });
}

DbResult<ProjectOptionPayload> Database::create_project(const CreateProjectPayload& payload) {
  std::lock_guard lock(mutex_);
  const std::string name = clean_text(payload.name);
  if (name.empty()) return invalid("Project name is required");
  const std::string description = clean_text(payload.description.value_or(""));
  return guarded([&]() -> DbResult<ProjectOptionPayload> {
    auto& db = *connection_;
    const std::string tags = encode_string_list({});
    const std::string id = choose_id(name, kProjectIds, [&](const std::string& candidate) {
      return project_exists(db, candidate);
    });
    Transaction transaction(db);
    SQLite::Statement insert(db, kInsertProject);
    insert.bind(1, id);
    insert.bind(2, name);
    insert.bind(3, description);
    insert.bind(4, tags);
    insert.exec();
    transaction.commit();
    return hydrate_project_option(db, id, name, description, tags);
  });
}

DbResult<Service> Database::create_service(const CreateServicePayload& payload) {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<Service> {
    auto& db = *connection_;
    const std::string project_id = clean_text(payload.project_id);
    if (project_id.empty()) return invalid("Project id is required");
    if (!project_exists(db, project_id)) return invalid("Project not found");
    const std::string display_name = clean_text(payload.name);
    if (display_name.empty()) return invalid("Service name is required");
    const std::string description = clean_text(payload.description.value_or(""));
    const std::vector<std::string> commands = clean_commands(payload.commands);
    if (commands.empty()) return invalid("At least one command is required to create a service");
    const auto directory = clean_optional(payload.directory);
    const auto port = clean_optional(payload.port);

    const std::string id = choose_id(display_name, kServiceIds, [&](const std::string& candidate) {
      return service_exists(db, project_id, candidate);
    });
    Transaction transaction(db);
    SQLite::Statement insert(db, kInsertService);
    insert.bind(1, project_id);
    insert.bind(2, id);
    insert.bind(3, id);
    insert.bind(4, display_name);
    insert.bind(5, description);
    bind_optional(insert, 6, directory);
    bind_optional(insert, 7, port);
    insert.bind(8, commands.back());
    insert.bind(9, encode_string_list(commands));
    insert.bind(10, "stopped");
    insert.bind(11, encode_string_list({}));
    insert.bind(12, encode_string_list({}));
    insert.exec();
    transaction.commit();
    auto stored = read_service(db, project_id, id);
    if (!stored) return std::unexpected(DbError::no_rows());
    return std::move(*stored);
  });
}

DbResult<Service> Database::update_service(const UpdateServicePayload& payload) {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<Service> {
    auto& db = *connection_;
    const std::string project_id = clean_text(payload.project_id);
    if (project_id.empty()) return invalid("Project id is required");
    const std::string service_id = clean_text(payload.service_id);
    if (service_id.empty()) return invalid("Service id is required");
    if (!service_exists(db, project_id, service_id)) return invalid("Service not found");
    const std::string display_name = clean_text(payload.display_name);
    if (display_name.empty()) return invalid("Service name is required");
    const std::string description = clean_text(payload.description.value_or(""));
    const auto directory = clean_optional(payload.directory);
    const auto port = clean_optional(payload.port);
    const std::vector<std::string> commands = clean_commands(payload.commands);
    // A service without a command could never start again; refuse rather than store one.
    if (commands.empty()) return invalid("At least one command is required to update a service");

    Transaction transaction(db);
    SQLite::Statement update(
        db,
        "UPDATE services SET display_name = ?, description = ?, directory = ?, "
        "port = ?, command = ?, commands = ? WHERE project_id = ? AND id = ?");
    update.bind(1, display_name);
    update.bind(2, description);
    bind_optional(update, 3, directory);
    bind_optional(update, 4, port);
    update.bind(5, commands.back());
    update.bind(6, encode_string_list(commands));
    update.bind(7, project_id);
    update.bind(8, service_id);
    update.exec();
    transaction.commit();
    auto stored = read_service(db, project_id, service_id);
    if (!stored) return std::unexpected(DbError::no_rows());
    return std::move(*stored);
  });
}

DbResult<void> Database::delete_project(std::string_view project_id) {
  const std::string id(trim_whitespace(project_id));
  if (id.empty()) return invalid("Project id is required");
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<void> {
    SQLite::Statement remove(*connection_, "DELETE FROM projects WHERE id = ?");
    remove.bind(1, id);
    // The foreign keys take the project's services and their stored lines with it.
    if (remove.exec() == 0) return invalid("Project not found");
    return {};
  });
}

DbResult<void> Database::delete_service(std::string_view project_id, std::string_view service_id) {
  const std::string project(trim_whitespace(project_id));
  const std::string service(trim_whitespace(service_id));
  if (project.empty()) return invalid("Project id is required");
  if (service.empty()) return invalid("Service id is required");
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<void> {
    SQLite::Statement remove(*connection_, "DELETE FROM services WHERE project_id = ? AND id = ?");
    remove.bind(1, project);
    remove.bind(2, service);
    if (remove.exec() == 0) return invalid("Service not found");
    return {};
  });
}

DbResult<std::optional<Service>> Database::service(std::string_view project_id,
                                                   std::string_view service_id) {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<std::optional<Service>> {
    return read_service(*connection_, project_id, service_id);
  });
}

}  // namespace keldora::db
