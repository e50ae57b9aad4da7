#pragma once
#include "lib/app_context.hpp"
#include "lib/dispatcher.hpp"

namespace keldora::pty {

void register_pty_commands(Dispatcher& dispatcher, AppContext& context);

}  // namespace keldora::pty
