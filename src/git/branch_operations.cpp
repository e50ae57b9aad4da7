#include "git/branch_operations.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "git/git_runner.hpp"
#include "git/inspection.hpp"
#include "lib/log.hpp"
#include "runner/captured_run.hpp"
#include "runner/text.hpp"

namespace keldora::git {
namespace {

// The commit at the top of the stash list, or "" when the list is empty; nothing when git could
// not say.
std::optional<std::string> stash_top(const std::string& root) {
  const auto run =
      run_git_command(root, {"rev-parse", "-q", "--verify", "refs/stash"}, GitRunKind::kSwitch);
  if (!run) return std::nullopt;
  if (!run->succeeded()) return run->exit_code == 1 ? std::optional<std::string>("") : std::nullopt;
  return std::string(runner::trim_whitespace(run->out_text()));
}

// What git said about a run that did not succeed: the CONFLICT lines when there are some (a pop
// follows them with the whole status), else its standard error, else its output, else how it
// ended.
std::string failure_text(const GitRunResult& run) {
  if (!run) return "git could not be started (" + run.error().message() + ")";
  const std::string said = run->err_text() + "\n" + run->out_text();
  std::string conflicts;
  for (const std::string_view line : runner::output_lines(said)) {
    if (!line.starts_with("CONFLICT")) continue;
    if (!conflicts.empty()) conflicts += "; ";
    conflicts += runner::trim_whitespace(line);
  }
  if (!conflicts.empty()) return conflicts;
  for (const std::string& text : {run->err_text(), run->out_text()}) {
    const std::string_view trimmed = runner::trim_whitespace(text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return run->exit_code ? fmt::format("git exited with code {}", *run->exit_code)
                        : std::string("git was ended before it finished");
}

// Names the entry that holds the user's work when a pop did not restore it: the message and
// the commit, since its stash@{N} number moves with every later push.
std::string kept_in_stash(const std::string& commit) {
  return fmt::format(
      "the uncommitted changes did not come back cleanly; they are kept in the stash entry "
      "\"{}\" ({})",
      kAutoStashMessage, commit.substr(0, 12));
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
  // Once begun, a switch runs to its end even when Keldora closes meanwhile: a checkout cut short
  // leaves a lock or a half-switched tree, and a stash never popped hides the user's work. A
  // switch asked for while Keldora closes does not begin.
  const auto finishing = runner::FinishingWork::begin();
  if (!finishing) return std::unexpected("Failed to execute git checkout");

  // `stash push` saves nothing when the only changes are untracked files, yet exits 0. Comparing
  // the top of the stash list before and after tells whether there is an entry of ours to pop, so
  // that an older entry of the user's is never restored and dropped by mistake.
  std::optional<std::string> stashed;  // the commit of our entry
  if (is_dirty(root, GitRunKind::kSwitch)) {
    const auto before = stash_top(root);
    const auto push = run_git_command(root, {"stash", "push", "-m", std::string(kAutoStashMessage)},
                                      GitRunKind::kSwitch);
    if (!push) return std::unexpected("Failed to execute git stash");
    if (!push->succeeded()) {
      return std::unexpected(
          fmt::format("Failed to stash changes: {}", runner::trim_whitespace(push->err_text())));
    }
    const auto after = stash_top(root);
    if (before && after && !after->empty() && *after != *before) stashed = *after;
  }
  // Nothing when our entry is back in the tree, else the note that names it.
  const auto pop = [&]() -> std::optional<std::string> {
    const auto popped = run_git_command(root, {"stash", "pop"}, GitRunKind::kSwitch);
    if (popped && popped->succeeded()) return std::nullopt;
    log::warn("[Keldora][Git] Stash pop had issues (possibly conflicts): {}",
              popped ? popped->err_text() : popped.error().message());
    return fmt::format("{}: {}", kept_in_stash(*stashed), failure_text(popped));
  };
  // A failed switch keeps its own text; a pop that failed after it is named too.
  const auto failed = [&](std::string text) {
    if (stashed) {
      if (auto kept = pop()) text += "; " + *kept;
    }
    return std::unexpected(std::move(text));
  };

  // "--" makes git read the name as a branch only: a name that is no branch but matches a file
  // would otherwise "succeed" by checking that file out instead of switching.
  const auto checkout = run_git_command(root, {"checkout", branch, "--"}, GitRunKind::kSwitch);
  if (!checkout) return failed("Failed to execute git checkout");
  if (!checkout->succeeded()) {
    const auto track = run_git_command(root, {"checkout", "-b", branch, "origin/" + branch, "--"},
                                       GitRunKind::kSwitch);
    if (!track || !track->succeeded()) {
      return failed(fmt::format("Failed to switch branch: {}",
                                runner::trim_whitespace(checkout->err_text())));
    }
  }

  // The switch itself worked, but work that did not come back (conflicts with the new branch)
  // must not pass for a clean switch: the page says so and names the entry that holds it.
  if (stashed) {
    if (auto kept = pop()) {
      return std::unexpected(fmt::format("Switched to {}, but {}", branch, *kept));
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

  // A fetch that fails (offline, a refused login) still leaves the branches already known, which
  // is what the picker shows then; the failure is logged with git's words.
  const auto fetched = run_git_command(root, {"fetch", "--all", "--prune"}, GitRunKind::kFetch);
  if (!fetched) {
    log::warn("[Keldora][Git] Failed to fetch from remote, using local branches only");
  } else if (!fetched->succeeded()) {
    log::warn("[Keldora][Git] Fetching failed, using the branches known locally: {}",
              failure_text(fetched));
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
