// The texts of a card's chips and the status word shown for a service everywhere.

import type { Service, ServiceStatus, ServiceUsage } from "@/client";

/** The command chain joined by arrows, the single command, or a dash when there is neither. */
export function commandChain(service: Pick<Service, "commands" | "command">): string {
  if (service.commands.length > 0) return service.commands.join(" → ");
  return service.command?.trim() ? service.command : "—";
}

/** "Port " and the port, or null when no port is set (absent, 0 or blank). */
export function portLabel(port: Service["port"]): string | null {
  if (typeof port === "number") return port !== 0 ? `Port ${port}` : null;
  return typeof port === "string" && port.trim() !== "" ? `Port ${port.trim()}` : null;
}

/**
 * What a running service costs, for its card: "CPU 12% · 210 MiB · :3000 :9229", leaving out
 * what is unknown; null when nothing is known.
 */
export function usageLabel(usage: ServiceUsage | null | undefined): string | null {
  if (!usage) return null;
  const parts: string[] = [];
  if (usage.cpuPercent !== null) parts.push(`CPU ${Math.round(usage.cpuPercent)}%`);
  if (usage.memoryBytes !== null) {
    const mib = usage.memoryBytes / (1024 * 1024);
    parts.push(mib >= 1024 ? `${(mib / 1024).toFixed(1)} GiB` : `${Math.round(mib)} MiB`);
  }
  if (usage.ports.length > 0) parts.push(usage.ports.map((port) => `:${port}`).join(" "));
  return parts.length > 0 ? parts.join(" · ") : null;
}

export type DisplayStatus = ServiceStatus | "starting" | "stopping";

/**
 * The one status word shown for a service, on its card, in the sidebar and in the palette: while
 * the core works on a start or a stop (a long setup command, a stubborn process) it says so,
 * since the stored status changes only when that work ends.
 */
export function displayStatus(service: Pick<Service, "status" | "pendingAction">): DisplayStatus {
  if (service.pendingAction === "start") return "starting";
  if (service.pendingAction === "stop") return "stopping";
  return service.status;
}
