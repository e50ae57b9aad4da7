#include "pty/pty_commands.hpp"

namespace keldora::pty {

void register_pty_commands(Dispatcher& /*dispatcher*/, AppContext& /*context*/) {}

}  // namespace keldora::pty
