#pragma once
// Changing and refreshing a repository's branches on the user's behalf: switching with the
// auto-stash that carries uncommitted work across, and fetching for the branch picker. Blocking;
// each operation runs its git commands one after another. Nothing guards against two operations
// on one repository at once: git's own repository lock decides, and the loser fails with its text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keldora::git {

// The message of the stash entry a switch makes for the user's uncommitted work.
inline constexpr std::string_view kAutoStashMessage = "keldora-auto-stash";

// Checks out `branch` (trimmed) in `git_root` (trimmed), or creates it tracking origin/<branch>.
// Uncommitted changes are stashed first and popped afterwards, also when the switch fails; only
// an entry this switch created is ever popped. A pop that does not restore them (conflicts with
// the new branch) is an error, "Switched to B, but ..." naming the entry that keeps them. Errors
// are the texts the page shows. Once begun, a switch runs to its end also while Keldora closes
// (runner::FinishingWork); one asked for while it closes fails without running git.
[[nodiscard]] std::expected<void, std::string> switch_branch(std::string_view git_root,
                                                             std::string_view branch);

// origin/HEAD without "origin/", else "main", "master" or the first known branch; nothing in a
// repository without branches.
[[nodiscard]] std::optional<std::string> get_default_branch(std::string_view root);

// Fetches every remote (a failure is logged and leaves the local knowledge), then lists local and
// remote branches, the default branch first.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> fetch_branches(
    std::string_view git_root);

}  // namespace keldora::git
