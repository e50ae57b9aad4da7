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

/** The short word for a service: the sidebar, the palette and the card's badge. */
export type StatusWord =
  "waiting" | "starting" | "running" | "restarting" | "degraded" | "error" | "stopped" | "stopping";

/** The colours a status is drawn in; "busy" is on its way somewhere (a start, a stop, a wait). */
export type StatusTone = "running" | "stopped" | "degraded" | "error" | "busy";

export interface DisplayStatus {
  word: StatusWord;
  /** The card's sentence: "Waiting for db (port 5432)", "Setup 2 of 3", the failure's message. */
  text: string;
  tone: StatusTone;
  /** "restarted 2×" when the core restarted it since the user started it; otherwise null. */
  restarts: string | null;
}

const WORD_TEXT: Record<StatusWord, string> = {
  waiting: "Waiting",
  starting: "Starting",
  running: "Running",
  restarting: "Restarting",
  degraded: "Degraded",
  error: "Error",
  stopped: "Stopped",
  stopping: "Stopping",
};

/** The word as a label: "Starting". */
export function statusLabel(word: StatusWord): string {
  return WORD_TEXT[word];
}

const TONE_OF_STATUS: Record<ServiceStatus, StatusTone> = {
  running: "running",
  stopped: "stopped",
  degraded: "degraded",
  error: "error",
};

/**
 * How a service's state reads, on its card (the sentence), in the sidebar and in the palette
 * (the word), from its status, the action the page is waiting on and the run's phase. Decided on
 * status and phase alone; a message is only shown, never read.
 */
export function displayStatus(
  service: Pick<Service, "status" | "pendingAction" | "run">,
): DisplayStatus {
  const { status, pendingAction, run } = service;
  const restarts =
    run?.restarts !== undefined && run.restarts > 0 ? `restarted ${run.restarts}×` : null;
  const show = (word: StatusWord, tone: StatusTone, text = WORD_TEXT[word]): DisplayStatus => ({
    word,
    text,
    tone,
    restarts,
  });
  if (pendingAction === "stop") return show("stopping", "busy");
  switch (run?.phase) {
    case "waiting":
      return show("waiting", "busy", run.detail ? `Waiting for ${run.detail}` : "Waiting");
    case "starting":
      return show("starting", "busy");
    case "setup":
      return show(
        "starting",
        "busy",
        run.step !== undefined && run.steps !== undefined
          ? `Setup ${run.step} of ${run.steps}`
          : "Setup",
      );
    case "checking":
      return show(
        "starting",
        "busy",
        run.detail ? `Starting — waiting for ${run.detail}` : "Starting",
      );
    case "restarting": {
      const seconds =
        run.retryInMs !== undefined ? Math.max(1, Math.ceil(run.retryInMs / 1000)) : null;
      return show("restarting", "degraded", seconds ? `Restarting in ${seconds} s` : "Restarting");
    }
    default:
      break;
  }
  if (pendingAction === "start") return show("starting", "busy");
  const word: StatusWord = status;
  const tone = TONE_OF_STATUS[status];
  // A failure says what failed: the readiness check's answer, why restarting stopped.
  const failed = status === "degraded" || status === "error";
  return show(word, tone, failed && run?.message ? run.message : WORD_TEXT[word]);
}
