/*
 * Answers questions about a repository by running git commands and turning their printed text into
 * names and flags. A directory is first resolved to its root; the branch is then read, and without
 * one the lookup ends before branches and dirty state are asked for. Local and remote names go
 * into one list, which is sorted last. No state is kept between calls, so the parts of one answer
 * come from separate git runs and may straddle a change in the repository.
 */
#include "git/inspection.hpp"

#include <algorithm>

#include "git/git_text.hpp"
#include "runner/text.hpp"

namespace keldora::git {
namespace {

const std::string kBranchFormat = "--format=%(refname:short)";

void append_unique(std::vector<std::string>& names, std::string_view name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

}  // namespace

void append_remote_branch_names(std::string_view output, std::vector<std::string>& names) {
  for (const std::string_view raw : runner::output_lines(output)) {
    const std::string_view line = runner::trim_whitespace(raw);
    if (line.empty() || line.find("HEAD") != std::string_view::npos ||
        line.find("->") != std::string_view::npos) {
      continue;
    }
    const size_t slash = line.find('/');
    // Cuts at the first slash only, so "origin/feature/x" gives "feature/x"; a name without a
    // slash is kept whole.
    append_unique(names, slash == std::string_view::npos ? line : line.substr(slash + 1));
  }
}

void sort_branches(std::vector<std::string>& names, std::optional<std::string_view> first_branch) {
  struct Keyed {
    int rank;
    std::string key;
    std::string name;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(names.size());
  for (auto& name : names) {
    const int rank = first_branch && name == *first_branch ? 0
                     : name == "main" || name == "master"  ? 1
                                                           : 2;
    // Braced initializers are evaluated left to right, so the key is computed before the name is
    // moved from. With "develop" as first branch, "main", "Zed", "develop" get ranks 1, 2, 0 and
    // end as "develop", "main", "Zed".
    keyed.push_back({rank, lowercase(name), std::move(name)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.key < b.key;  // char_traits<char> compares bytes as unsigned, a prefix first
  });
  for (size_t i = 0; i < names.size(); ++i) names[i] = std::move(keyed[i].name);
}

std::optional<std::string> get_current_branch(std::string_view root) {
  const auto head = run_git_command(root, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!head || !head->succeeded()) return std::nullopt;
  const std::string text = head->out_text();
  // The view points into `text`, which must outlive it; the result is returned as a copy.
  const std::string_view branch = runner::trim_whitespace(text);
  if (!branch.empty() && branch != "HEAD") return std::string(branch);

  // Detached: name the commit as people know it, by tag if there is one.
  const auto described = run_git_command(root, {"describe", "--tags", "--always"});
  // Only a run that yields no result gives nothing here; the exit status is not consulted, and
  // empty output falls back to "HEAD".
  if (!described) return std::nullopt;
  const std::string described_text = described->out_text();
  const std::string_view name = runner::trim_whitespace(described_text);
  return name.empty() ? std::string("HEAD") : std::string(name);
}

std::vector<std::string> get_branches(std::string_view root) {
  std::vector<std::string> names;
  const auto local = run_git_command(root, {"branch", kBranchFormat});
  // Without a result from the first run the remote listing is not tried, whereas a run that merely
  // fails still lets remote names through.
  if (!local) return names;
  if (local->succeeded()) {
    const std::string text = local->out_text();
    for (const std::string_view raw : runner::output_lines(text)) {
      const std::string_view line = runner::trim_whitespace(raw);
      if (!line.empty()) names.emplace_back(line);
    }
  }
  const auto remote = run_git_command(root, {"branch", "-r", kBranchFormat});
  if (remote && remote->succeeded()) append_remote_branch_names(remote->out_text(), names);
  sort_branches(names);
  return names;
}

bool is_dirty(std::string_view root, GitRunKind kind) {
  const auto status = run_git_command(root, {"status", "--porcelain"}, kind);
  // False therefore means either a clean tree or a status that could not be read.
  return status && status->succeeded() && !status->out.empty();
}

std::optional<std::string> find_git_root(std::string_view directory) {
  const auto toplevel = run_git_command(directory, {"rev-parse", "--show-toplevel"});
  if (!toplevel || !toplevel->succeeded()) return std::nullopt;
  const std::string text = toplevel->out_text();
  const std::string_view root = runner::trim_whitespace(text);
  if (root.empty()) return std::nullopt;
  return std::string(root);
}

std::optional<GitInfo> get_git_info_for_root(std::string_view root) {
  auto branch = get_current_branch(root);
  if (!branch) return std::nullopt;
  GitInfo info;
  info.git_root = root;
  info.current_branch = std::move(*branch);
  info.branches = get_branches(root);
  info.is_dirty = is_dirty(root);
  return info;
}

std::optional<GitInfo> get_git_info_for_directory(std::string_view directory) {
  const auto root = find_git_root(directory);
  if (!root) return std::nullopt;
  return get_git_info_for_root(*root);
}

}  // namespace keldora::git
