#pragma once
// Reading the git state of a directory: its repository root, the current branch, the known
// branches and whether the working tree has changes. Git problems never become errors here: a
// directory outside a repository, a missing directory or a failing git yields nothing, an empty
// list or false. Each function runs its git commands one after another and blocks until done;
// nothing is cached and nothing is locked, so any thread may call them at any time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_records.hpp"
#include "git/git_runner.hpp"

namespace keldora::git {

// `rev-parse --abbrev-ref HEAD`; for a detached head the nearest tag or the abbreviated commit
// (`describe --tags --always`), or "HEAD" when that prints nothing.
[[nodiscard]] std::optional<std::string> get_current_branch(std::string_view root);

// Local branches, then remote branches without their remote's name (each name once), sorted by
// `sort_branches` without a default.
[[nodiscard]] std::vector<std::string> get_branches(std::string_view root);

// `status --porcelain` succeeded and printed anything (untracked files count). A branch switch
// asks with its own kind of run, so that shutdown does not cut it short.
[[nodiscard]] bool is_dirty(std::string_view root, GitRunKind kind = GitRunKind::kInspect);

// `rev-parse --show-toplevel` in `directory`: the repository root, or nothing outside one.
[[nodiscard]] std::optional<std::string> find_git_root(std::string_view directory);

// Branch, branches and dirty flag of a known root; nothing when the branch cannot be read.
[[nodiscard]] std::optional<GitInfo> get_git_info_for_root(std::string_view root);

// `find_git_root`, then `get_git_info_for_root` on the root found.
[[nodiscard]] std::optional<GitInfo> get_git_info_for_directory(std::string_view directory);

// The names in the output of `branch -r --format=%(refname:short)`: trimmed lines, without empty
// ones and those naming a symbolic HEAD, each without the text up to its first "/", appended to
// `names` when not there yet.
void append_remote_branch_names(std::string_view output, std::vector<std::string>& names);

// Stable order: `first_branch` (when given) first, then "main" and "master", then every name by
// its lowercase form, byte by byte, a prefix before its extensions.
void sort_branches(std::vector<std::string>& names,
                   std::optional<std::string_view> first_branch = std::nullopt);

}  // namespace keldora::git
