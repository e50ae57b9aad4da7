// Log entries as the log panel shows them, and the three ways they are made: live lines from
// the core, stored lines loaded with a project, and status changes.

import type { LogStream, ProjectLogs, ServiceLogEvent } from "@/client";
import { LogList } from "./log-list";

export { LogList } from "./log-list";
export type { LogCursor } from "./log-list";

export type LogSource = "live" | "history" | "status";

export interface LogEntry {
  id: string;
  serviceId: string;
  stream: LogStream;
  message: string;
  /** Milliseconds since the epoch. */
  timestamp: number;
  command?: string;
  commandIndex?: number;
  totalCommands?: number;
  source: LogSource;
}

export type LogsByService = Record<string, LogList>;

/** Each service keeps only its newest entries; a chatty service must not grow without bound. */
export const MAX_LOG_ENTRIES = 1000;

// Page-wide, so ids stay unique even for entries made in the same millisecond.
let counter = 0;

function nextEntryId(serviceId: string): string {
  counter = (counter + 1) % Number.MAX_SAFE_INTEGER;
  return `${serviceId}-${Date.now().toString(36)}-${counter.toString(36)}`;
}

export function liveLogEntry(event: ServiceLogEvent): LogEntry {
  return {
    id: nextEntryId(event.serviceId),
    serviceId: event.serviceId,
    stream: event.stream ?? "stdout",
    message: event.line ?? "",
    timestamp: Date.now(),
    command: event.command,
    commandIndex: Number.isFinite(event.commandIndex) ? event.commandIndex : 0,
    totalCommands: Number.isFinite(event.totalCommands) ? event.totalCommands : 1,
    source: "live",
  };
}

export function historyLogEntry(serviceId: string, text: string, ageMs = 0): LogEntry {
  return {
    id: nextEntryId(serviceId),
    serviceId,
    stream: "stdout",
    message: text,
    timestamp: Date.now() - ageMs,
    source: "history",
  };
}

export function statusLogEntry(serviceId: string, status: string, message?: string): LogEntry {
  const note = message?.trim() ?? "";
  const word = status.trim().toUpperCase() || "STATUS";
  return {
    id: nextEntryId(serviceId),
    serviceId,
    stream: "system",
    message: note !== "" ? note : `Status changed to ${word}`,
    timestamp: Date.now(),
    source: "status",
  };
}

/**
 * History entries for a project's stored lines: of n lines, the one at position i is
 * (n - i) x 25 ms old, so stored order is kept and the newest is 25 ms old. All lines are
 * loaded; the cap applies from the next append on.
 */
export function historyLogs(logs: ProjectLogs): LogsByService {
  const result: LogsByService = {};
  for (const [serviceId, lines] of Object.entries(logs)) {
    result[serviceId] = LogList.from(
      lines.map((line, i) => historyLogEntry(serviceId, line, (lines.length - i) * 25)),
    );
  }
  return result;
}

/**
 * A new map with `entries` appended to the service's list, which keeps its newest
 * `MAX_LOG_ENTRIES`. The cost is that of the new entries, not of the list.
 */
export function appendLogEntries(
  logs: LogsByService,
  serviceId: string,
  entries: readonly LogEntry[],
): LogsByService {
  if (entries.length === 0) return logs;
  const list = logs[serviceId] ?? LogList.empty();
  return { ...logs, [serviceId]: list.append(entries, MAX_LOG_ENTRIES) };
}
