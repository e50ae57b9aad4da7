#pragma once
// The git commands that need nothing but a directory: get_git_info, switch_branch and
// fetch_branches. Async (they wait on git processes); no shared state, no lock.
#include "lib/dispatcher.hpp"

namespace keldora::git {

void register_repository_commands(Dispatcher& dispatcher);

}  // namespace keldora::git
