#pragma once
#include "lib/app_context.hpp"
#include "lib/dispatcher.hpp"

namespace keldora::db {

void register_store_commands(Dispatcher& dispatcher, AppContext& context);

}  // namespace keldora::db
