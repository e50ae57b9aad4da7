#pragma once
#include "lib/app_context.hpp"
#include "lib/dispatcher.hpp"

namespace keldora::db {

class Database;

// get_project_options, get_project, create_project, create_service, update_service,
// get_project_logs, set_service_status, bulk_set_service_statuses: all sync, each one store
// operation under the Database lock. Store errors reply with their display text.
// query_logs {projectId, serviceIds?, beforeSeq?, afterSeq?, limit?, since?, grep?, regex?,
// stderrOnly?} → {"lines":[{"seq","serviceId","run","stream","time","line","demo"?}],"more",
// "total"}: async (a search reads the whole store); a pattern that cannot be searched fails with
// "invalid search pattern: ..." and the code "invalid-pattern".
void register_store_commands(Dispatcher& dispatcher, AppContext& context);
// The same table over a bare Database (tests and benchmarks without the rest of the core).
void register_store_commands(Dispatcher& dispatcher, Database& database);

}  // namespace keldora::db
