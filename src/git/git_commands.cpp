#include "git/git_commands.hpp"

namespace keldora::git {

void register_git_commands(Dispatcher& /*dispatcher*/, AppContext& /*context*/) {}

}  // namespace keldora::git
