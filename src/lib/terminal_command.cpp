#include "lib/terminal_command.hpp"

namespace keldora {

void register_terminal_command(Dispatcher& /*dispatcher*/, AppContext& /*context*/) {}

}  // namespace keldora
