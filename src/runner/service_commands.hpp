/*
 * Declares the hook that registers the service commands; their handlers keep `context` by
 * reference.
 */
#pragma once
#include "lib/app_context.hpp"
#include "lib/dispatcher.hpp"

namespace keldora::runner {

void register_service_commands(Dispatcher& dispatcher, AppContext& context);

}  // namespace keldora::runner
