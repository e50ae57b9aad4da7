// Statuses. Statuses are stored as given: the core writes "stopped",
// "running" and "degraded", and nothing here checks the text.
#include "db/database.hpp"
#include "db/sql.hpp"

namespace keldora::db {
namespace {

constexpr const char* kSetStatus = "UPDATE services SET status = ? WHERE id = ? AND project_id = ?";

}  // namespace

DbResult<void> Database::set_service_status(std::string_view project_id,
                                            std::string_view service_id, std::string_view status) {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<void> {
    SQLite::Statement update(*connection_, kSetStatus);
    update.bind(1, std::string(status));
    update.bind(2, std::string(service_id));
    update.bind(3, std::string(project_id));
    if (update.exec() == 0) return std::unexpected(DbError::no_rows());
    return {};
  });
}

DbResult<void> Database::bulk_set_service_statuses(
    const std::vector<StatusUpdatePayload>& updates) {
  std::lock_guard lock(mutex_);
  return guarded([&]() -> DbResult<void> {
    // All or nothing: the first failing update rolls back the ones before it. An update that
    // matches no service is not a failure.
    Transaction transaction(*connection_);
    SQLite::Statement update(*connection_, kSetStatus);
    for (const StatusUpdatePayload& item : updates) {
      update.reset();
      update.bind(1, item.status);
      update.bind(2, item.service_id);
      update.bind(3, item.project_id);
      update.exec();
    }
    transaction.commit();
    return {};
  });
}

}  // namespace keldora::db
