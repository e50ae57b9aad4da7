// The four buttons of a service card and when each is offered (the action table's rule for
// them, ui/actions).

import type { PendingAction, RunPhase, Service, ServiceStatus } from "@/client";

/** The card's buttons, in their order. */
export const NODE_ACTIONS = ["start", "stop", "logs", "open"] as const;

export type NodeActionId = (typeof NODE_ACTIONS)[number];

export function isActionDisabled(
  action: NodeActionId,
  status: ServiceStatus,
  pendingAction: PendingAction | undefined,
  /** Whether the service has an address to open (a numeric port). */
  hasAddress = true,
  /** The run's phase, from the last status event. */
  phase?: RunPhase,
): boolean {
  if (pendingAction && (action === "start" || action === "stop")) return true;
  // Waiting for its dependencies or for its next restart, a service has no process, yet it is
  // under way: Stop ends the wait, Start has nothing to do.
  const held = phase === "waiting" || phase === "restarting";
  switch (action) {
    case "start":
      return status === "running" || held;
    case "stop":
      return (status === "stopped" || status === "error") && !held;
    case "open":
      return status !== "running" || !hasAddress;
    case "logs":
      return false;
  }
}

/**
 * The address "Open" shows and opens for a service: its numeric port on this machine. A service
 * without one (a worker, a queue, a hosted database) has nothing to open.
 */
export function serviceAddress(service: Pick<Service, "port">): string | undefined {
  return typeof service.port === "number" ? `http://localhost:${service.port}` : undefined;
}
