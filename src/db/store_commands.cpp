#include "db/store_commands.hpp"

namespace keldora::db {

void register_store_commands(Dispatcher& /*dispatcher*/, AppContext& /*context*/) {}

}  // namespace keldora::db
