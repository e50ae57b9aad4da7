#pragma once
// The git state of a whole project: every service's repository, grouped by root, and whether the
// project lives in exactly one repository (then the page shows one branch control for all).
// Blocking; runs its git commands one at a time; any thread.
#include <vector>

#include "db/records.hpp"
#include "git/git_records.hpp"

namespace keldora::git {

// Services without a directory (absent or empty) are left out. Each directory is resolved to its
// root; the rest of the inspection runs once per root and is shared by the services in it, so a
// single-repository project costs one root lookup per service plus one inspection.
[[nodiscard]] ProjectGitInfo inspect_project_services(const std::vector<db::Service>& services);

}  // namespace keldora::git
