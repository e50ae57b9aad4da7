// The texts of a card's chips.

import type { Service } from "@/client";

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
