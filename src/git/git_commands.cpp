/*
 * Looks up a project, inspects its services and answers with JSON, as a command registered beside
 * the repository commands. The handler checks and trims the id, then enters a SingleFlight shared
 * by its calls; the database is read only inside that flight.
 */
#include "git/git_commands.hpp"

#include <memory>

#include "db/database.hpp"
#include "git/project_git_info.hpp"
#include "git/repository_commands.hpp"
#include "git/single_flight.hpp"
#include "lib/args.hpp"
#include "runner/text.hpp"

namespace keldora::git {
namespace {

CommandResult inspect_project(db::Database& database, std::string_view project_id) {
  auto option = database.project_option(project_id);
  if (!option) return std::unexpected(db::map_err(option.error()));
  // The lookup itself worked here; the empty inner optional means no such project.
  if (!*option) return std::unexpected("Project not found");
  return to_json(inspect_project_services((*option)->project.services));
}

CommandResult get_project_git_info_command(db::Database& database,
                                           SingleFlight<CommandResult>& in_flight,
                                           const Json& json) {
  const Args args("get_project_git_info", json);
  auto project_id = args.string("projectId");
  if (!project_id) return std::unexpected(project_id.error());
  // Trimming before the flight makes " p1 " and "p1" one key. The view points into project_id,
  // which must stay alive until run returns.
  const std::string_view id = runner::trim_whitespace(*project_id);
  return in_flight.run(id, [&] { return inspect_project(database, id); });
}

}  // namespace

void register_git_commands(Dispatcher& dispatcher, db::Database& database) {
  register_repository_commands(dispatcher);
  // A poll that overlaps a slow inspection of the same project joins it.
  auto in_flight = std::make_shared<SingleFlight<CommandResult>>();
  // The database is held by reference, so it must outlive this handler.
  dispatcher.add("get_project_git_info", CommandKind::kAsync,
                 [&database, in_flight](const Json& args) {
                   return get_project_git_info_command(database, *in_flight, args);
                 });
}

void register_git_commands(Dispatcher& dispatcher, AppContext& context) {
  register_git_commands(dispatcher, context.db);
}

}  // namespace keldora::git
