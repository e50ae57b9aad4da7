#pragma once
#include "lib/app_context.hpp"
#include "lib/dispatcher.hpp"

namespace keldora::git {

void register_git_commands(Dispatcher& dispatcher, AppContext& context);

}  // namespace keldora::git
