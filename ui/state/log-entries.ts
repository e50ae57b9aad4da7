// Log entries as the log panel shows them, and the three ways they are made: live lines from
// the core, stored lines loaded with a project, and status changes.

import type { LogStream, ProjectLogs, ServiceLogEvent, StoredLogLine } from "@/client";
import { LogList } from "./log-list";

export { LogList } from "./log-list";
export type { LogCursor } from "./log-list";

/** "divider": the panel's own line between runs, never a line of the service. */
export type LogSource = "live" | "history" | "status" | "divider";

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
  /** Lines the core numbered (stored or live): the run that printed it, and its place. */
  run?: number;
  seq?: number;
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
    timestamp: event.time ?? Date.now(),
    command: event.command,
    commandIndex: Number.isFinite(event.commandIndex) ? event.commandIndex : 0,
    totalCommands: Number.isFinite(event.totalCommands) ? event.totalCommands : 1,
    source: "live",
    ...(event.run !== undefined && { run: event.run }),
    ...(event.seq !== undefined && { seq: event.seq }),
  };
}

export function storedLogEntry(line: StoredLogLine): LogEntry {
  return {
    id: nextEntryId(line.serviceId),
    serviceId: line.serviceId,
    stream: line.stream,
    message: line.line,
    timestamp: line.time,
    source: "history",
    run: line.run,
    seq: line.seq,
  };
}

/** Between two runs' lines. */
export const EARLIER_RUN_NOTE = "earlier run";
/** Before lines of run 0, the demonstration data's, which no run printed. */
export const DEMO_LINES_NOTE = "demonstration lines, not output of a real run";
/** After demonstration lines, where a real run's lines follow. */
export const DEMO_LINES_END_NOTE = "end of demonstration lines";

function dividerEntry(serviceId: string, message: string, timestamp: number): LogEntry {
  return {
    id: nextEntryId(serviceId),
    serviceId,
    stream: "system",
    message,
    timestamp,
    source: "divider",
  };
}

/** The run of the newest entry that has one; undefined when none has. */
export function lastRun(list: LogList): number | undefined {
  for (let i = list.length - 1; i >= 0; i--) {
    const run = list.at(i)?.run;
    if (run !== undefined) return run;
  }
  return undefined;
}

/**
 * `entries` with a divider wherever the run changes, `previousRun` being the run of what comes
 * before them: "earlier run" between two runs, and the demonstration lines (run 0) framed so
 * they never read as a run's output. Entries without a run (status notes) change nothing.
 */
export function withRunDividers(
  entries: readonly LogEntry[],
  previousRun: number | undefined,
): LogEntry[] {
  const out: LogEntry[] = [];
  let previous = previousRun;
  for (const entry of entries) {
    const run = entry.run;
    if (run !== undefined && run !== previous) {
      const note =
        run === 0
          ? DEMO_LINES_NOTE
          : previous === 0
            ? DEMO_LINES_END_NOTE
            : previous !== undefined
              ? EARLIER_RUN_NOTE
              : undefined;
      if (note) out.push(dividerEntry(entry.serviceId, note, entry.timestamp));
      previous = run;
    }
    out.push(entry);
  }
  return out;
}

/**
 * A service's list once its stored lines have come: `history` (oldest first), then what came
 * `meanwhile` (appended since the query was sent) that the history does not hold: live lines
 * past its newest seq, and entries the core did not number (status notes). Each line once, in
 * seq order, with dividers between runs.
 */
export function joinHistory(
  history: readonly LogEntry[],
  meanwhile: readonly LogEntry[],
): LogEntry[] {
  let newest = -1;
  for (const entry of history)
    if (entry.seq !== undefined && entry.seq > newest) newest = entry.seq;
  const later = meanwhile.filter(
    (entry) => entry.source !== "divider" && (entry.seq === undefined || entry.seq > newest),
  );
  return withRunDividers([...history, ...later], undefined);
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
  const marked = entries.some((entry) => entry.run !== undefined)
    ? withRunDividers(entries, lastRun(list))
    : entries;
  return { ...logs, [serviceId]: list.append(marked, MAX_LOG_ENTRIES) };
}
