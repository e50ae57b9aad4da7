#include "runner/service_commands.hpp"

namespace keldora::runner {

void register_service_commands(Dispatcher& /*dispatcher*/, AppContext& /*context*/) {}

}  // namespace keldora::runner
