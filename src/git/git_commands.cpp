#include "git/git_commands.hpp"

#include "db/database.hpp"
#include "git/project_git_info.hpp"
#include "git/repository_commands.hpp"
#include "lib/args.hpp"
#include "runner/text.hpp"

namespace keldora::git {
namespace {

CommandResult get_project_git_info_command(db::Database& database, const Json& json) {
  const Args args("get_project_git_info", json);
  auto project_id = args.string("projectId");
  if (!project_id) return std::unexpected(project_id.error());
  auto option = database.project_option(runner::trim_whitespace(*project_id));
  if (!option) return std::unexpected(db::map_err(option.error()));
  if (!*option) return std::unexpected("Project not found");
  return to_json(inspect_project_services((*option)->project.services));
}

}  // namespace

void register_git_commands(Dispatcher& dispatcher, db::Database& database) {
  register_repository_commands(dispatcher);
  dispatcher.add("get_project_git_info", CommandKind::kAsync, [&database](const Json& args) {
    return get_project_git_info_command(database, args);
  });
}

void register_git_commands(Dispatcher& dispatcher, AppContext& context) {
  register_git_commands(dispatcher, context.db);
}

}  // namespace keldora::git
