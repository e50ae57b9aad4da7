#include "git/branch_operations.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "git/git_runner.hpp"
#include "git/inspection.hpp"
#include "lib/log.hpp"
#include "runner/text.hpp"

namespace keldora::git {
namespace {

// The commit at the top of the stash list, or "" when the list is empty; nothing when git could
// not say.
std::optional<std::string> stash_top(const std::string& root) {
  const auto run = run_git_command(root, {"rev-parse", "-q", "--verify", "refs/stash"});
  if (!run) return std::nullopt;
  if (!run->succeeded()) return run->exit_code == 1 ? std::optional<std::string>("") : std::nullopt;
  return std::string(runner::trim_whitespace(run->out_text()));
}

}  // namespace

std::expected<void, std::string> switch_branch(std::string_view git_root_text,
                                               std::string_view branch_text) {
  const std::string root(runner::trim_whitespace(git_root_text));
  const std::string branch(runner::trim_whitespace(branch_text));
  if (root.empty()) return std::unexpected("Git root is required");
  if (branch.empty()) return std::unexpected("Branch name is required");
  // Quoting keeps the shell out, but git itself would read a leading "-" as an option.
  if (branch.starts_with('-'))
    return std::unexpected("Failed to switch branch: invalid branch name");

  // `stash push` saves nothing when the only changes are untracked files, yet exits 0. Comparing
  // the top of the stash list before and after tells whether there is an entry of ours to pop, so
  // that an older entry of the user's is never restored and dropped by mistake.
  bool stashed = false;
  if (is_dirty(root)) {
    const auto before = stash_top(root);
    const auto push = run_git_command(root, {"stash", "push", "-m", std::string(kAutoStashMessage)},
                                      GitRunKind::kChange);
    if (!push) return std::unexpected("Failed to execute git stash");
    if (!push->succeeded()) {
      return std::unexpected(
          fmt::format("Failed to stash changes: {}", runner::trim_whitespace(push->err_text())));
    }
    const auto after = stash_top(root);
    stashed = before && after && !after->empty() && *after != *before;
  }
  const auto pop = [&] { return run_git_command(root, {"stash", "pop"}, GitRunKind::kChange); };

  // "--" makes git read the name as a branch only: a name that is no branch but matches a file
  // would otherwise "succeed" by checking that file out instead of switching.
  const auto checkout = run_git_command(root, {"checkout", branch, "--"}, GitRunKind::kChange);
  if (!checkout) {
    if (stashed) (void)pop();
    return std::unexpected("Failed to execute git checkout");
  }
  if (!checkout->succeeded()) {
    const auto track = run_git_command(root, {"checkout", "-b", branch, "origin/" + branch, "--"},
                                       GitRunKind::kChange);
    if (!track || !track->succeeded()) {
      if (stashed) (void)pop();
      return std::unexpected(fmt::format("Failed to switch branch: {}",
                                         runner::trim_whitespace(checkout->err_text())));
    }
  }

  if (stashed) {
    const auto popped = pop();
    if (popped && !popped->succeeded()) {
      log::warn("[Keldora][Git] Stash pop had issues (possibly conflicts): {}", popped->err_text());
    }
  }
  return {};
}

std::optional<std::string> get_default_branch(std::string_view root) {
  const auto head = run_git_command(root, {"symbolic-ref", "refs/remotes/origin/HEAD", "--short"});
  if (!head) return std::nullopt;
  if (head->succeeded()) {
    const std::string text = head->out_text();
    std::string_view name = runner::trim_whitespace(text);
    if (name.starts_with("origin/")) name.remove_prefix(7);
    if (!name.empty()) return std::string(name);
  }
  const auto branches = get_branches(root);
  for (const std::string_view preferred : {"main", "master"}) {
    if (std::find(branches.begin(), branches.end(), preferred) != branches.end()) {
      return std::string(preferred);
    }
  }
  if (branches.empty()) return std::nullopt;
  return branches.front();
}

std::expected<std::vector<std::string>, std::string> fetch_branches(
    std::string_view git_root_text) {
  const std::string root(runner::trim_whitespace(git_root_text));
  if (root.empty()) return std::unexpected("Git root is required");

  const auto fetched = run_git_command(root, {"fetch", "--all", "--prune"}, GitRunKind::kChange);
  if (!fetched || !fetched->exit_code) {
    log::warn("[Keldora][Git] Failed to fetch from remote, using local branches only");
  }
  std::vector<std::string> names = get_branches(root);
  const auto remote = run_git_command(root, {"branch", "-r", "--format=%(refname:short)"});
  if (!remote) return std::unexpected("Failed to list remote branches");
  append_remote_branch_names(remote->out_text(), names);

  const auto default_branch = get_default_branch(root);
  sort_branches(names,
                default_branch ? std::optional<std::string_view>(*default_branch) : std::nullopt);
  return names;
}

}  // namespace keldora::git
