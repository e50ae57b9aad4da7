#pragma once
// The seven `pty_` commands, all async (they run on the task pool): spawn, write, resize, close,
// get_buffer, has_session, list_sessions. Each takes its record under the key `payload` except
// `pty_list_sessions`, which takes none.
#include "lib/app_context.hpp"
#include "lib/dispatcher.hpp"

namespace keldora::pty {

class PtyManager;

void register_pty_commands(Dispatcher& dispatcher, AppContext& context);
// The same commands against any manager (tests and benchmarks build one without the rest of the
// core).
void register_pty_commands(Dispatcher& dispatcher, PtyManager& manager);

}  // namespace keldora::pty
