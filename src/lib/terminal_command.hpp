/*
 * Declares the registration of the `run_terminal_command` command with a dispatcher.
 */
#pragma once
#include "lib/app_context.hpp"
#include "lib/dispatcher.hpp"

namespace keldora {

void register_terminal_command(Dispatcher& dispatcher, AppContext& context);

}  // namespace keldora
