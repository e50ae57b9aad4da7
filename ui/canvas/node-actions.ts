// The four buttons of a service card and when each is offered.

import type { PendingAction, Service, ServiceStatus } from "@/client";

export type NodeActionId = "start" | "stop" | "logs" | "open";

export const NODE_ACTIONS: ReadonlyArray<{ id: NodeActionId; label: string }> = [
  { id: "start", label: "Start" },
  { id: "stop", label: "Stop" },
  { id: "logs", label: "Logs" },
  { id: "open", label: "Open" },
];

export function isActionDisabled(
  action: NodeActionId,
  status: ServiceStatus,
  pendingAction: PendingAction | undefined,
): boolean {
  if (pendingAction && (action === "start" || action === "stop")) return true;
  switch (action) {
    case "start":
      return status === "running";
    case "stop":
      return status === "stopped";
    case "open":
      return status !== "running";
    case "logs":
      return false;
  }
}

/**
 * Where the demonstration stack's services without a numeric port (Convex and the like) show
 * their console.
 */
export const DEMO_CONSOLE_ADDRESS = "http://localhost:6791";

/** The address "Open" shows and opens for a service. */
export function serviceAddress(service: Pick<Service, "id" | "port">): string {
  const { port } = service;
  if (typeof port === "number") return `http://localhost:${port}`;
  const text = typeof port === "string" && port.trim() !== "" ? port.trim().toLowerCase() : "";
  return `${DEMO_CONSOLE_ADDRESS}/${text || service.id}`;
}
