#pragma once
// What an owner answers on its control socket: the core's command table, plus a few commands of
// the owner itself in the `owner:` namespace (so the core's table stays exactly its commands):
//
//   owner:services  → [{projectId, projectName, serviceId, serviceName, status, pid, uptimeSeconds,
//                       port, cpuPercent, memoryBytes, ports}] for every service running in this
//                       owner (`keldora ps`); pid is null between commands, port (the configured
//                       one) null when the service has none; cpuPercent, memoryBytes and ports
//                       (the TCP ports it really listens on) as runner/usage.hpp reads them
//   owner:present   → null once the owner's window is in front; only a window owner has it
#include <functional>
#include <string_view>

#include "control/control_server.hpp"
#include "core/core.hpp"

namespace keldora::control {

inline constexpr std::string_view kOwnerPrefix = "owner:";

// The running services as `owner:services` answers them.
[[nodiscard]] CommandResult running_services(Core& core);

// Routes `owner:` names to the owner and the rest to the core's dispatcher. `present` (may be
// empty: no window) brings the window to the front; it runs on the routing thread and must
// reply once.
[[nodiscard]] Route owner_route(Core& core, std::function<void(ReplyFn)> present = {});

}  // namespace keldora::control
