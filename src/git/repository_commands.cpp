/*
 * Decodes the JSON arguments of three repository commands, hands them to the branch and inspection
 * functions and turns the outcome into a CommandResult. Each body returns at the first argument
 * that fails to decode, before any git function is called. The names given to the dispatcher must
 * match those the bodies give to Args, or an error text would name another command.
 */
#include "git/repository_commands.hpp"

#include "git/branch_operations.hpp"
#include "git/inspection.hpp"
#include "lib/args.hpp"
#include "runner/text.hpp"

namespace keldora::git {
namespace {

CommandResult get_git_info_command(const Json& json) {
  const Args args("get_git_info", json);
  auto directory = args.string("directory");
  if (!directory) return std::unexpected(directory.error());
  const std::string_view trimmed = runner::trim_whitespace(*directory);
  // A blank directory is no error: it gives null, the same answer as a directory without git
  // information.
  if (trimmed.empty()) return Json();
  const auto info = get_git_info_for_directory(trimmed);
  return info ? to_json(*info) : Json();
}

CommandResult switch_branch_command(const Json& json) {
  const Args args("switch_branch", json);
  auto payload = args.record("payload");
  if (!payload) return std::unexpected(payload.error());
  auto git_root = payload->required_string("gitRoot");
  if (!git_root) return std::unexpected(git_root.error());
  auto branch = payload->required_string("branch");
  if (!branch) return std::unexpected(branch.error());
  auto switched = switch_branch(*git_root, *branch);
  if (!switched) return std::unexpected(std::move(switched.error()));
  // Success carries no data, so the answer is null.
  return Json();
}

CommandResult fetch_branches_command(const Json& json) {
  const Args args("fetch_branches", json);
  auto git_root = args.string("gitRoot");
  if (!git_root) return std::unexpected(git_root.error());
  auto branches = fetch_branches(*git_root);
  if (!branches) return std::unexpected(std::move(branches.error()));
  return Json(*branches);
}

}  // namespace

void register_repository_commands(Dispatcher& dispatcher) {
  dispatcher.add("get_git_info", CommandKind::kAsync, get_git_info_command);
  dispatcher.add("switch_branch", CommandKind::kAsync, switch_branch_command);
  dispatcher.add("fetch_branches", CommandKind::kAsync, fetch_branches_command);
}

}  // namespace keldora::git
