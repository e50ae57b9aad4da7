#pragma once
// The git commands of the command table: get_git_info, get_project_git_info, fetch_branches and
// switch_branch. All are async (they wait on git processes). get_project_git_info holds the
// Database lock only while it reads the project, never while git runs, and runs once per project
// at a time: a call for a project whose inspection is under way waits for it and shares its
// answer (single_flight.hpp).
#include "lib/app_context.hpp"
#include "lib/dispatcher.hpp"

namespace keldora::db {
class Database;
}

namespace keldora::git {

void register_git_commands(Dispatcher& dispatcher, AppContext& context);

// The same commands on a given database (for tools and tests that build no full core).
void register_git_commands(Dispatcher& dispatcher, db::Database& database);

}  // namespace keldora::git
