// Event payloads come from another process; these turn each delivery into the record the
// handlers expect, or into nothing when it cannot be one.

import { isRunPhase, isServiceStatus } from "./types";
import type {
  LogPage,
  LogStream,
  PtyExitPayload,
  PtyOutputPayload,
  ServiceLogEvent,
  ServiceStatusEvent,
  StoredLogLine,
} from "./types";

function asObject(payload: unknown): Record<string, unknown> | undefined {
  return payload !== null && typeof payload === "object" && !Array.isArray(payload)
    ? (payload as Record<string, unknown>)
    : undefined;
}

function asStream(value: unknown): LogStream {
  return value === "stderr" || value === "system" ? value : "stdout";
}

export function toServiceLogEvent(payload: unknown): ServiceLogEvent | undefined {
  const p = asObject(payload);
  if (!p) return undefined;
  return {
    projectId: p.projectId as string,
    serviceId: p.serviceId as string,
    command: p.command as string,
    commandIndex:
      typeof p.commandIndex === "number" && Number.isFinite(p.commandIndex) ? p.commandIndex : 0,
    totalCommands: typeof p.totalCommands === "number" && p.totalCommands > 0 ? p.totalCommands : 1,
    stream: asStream(p.stream),
    line: typeof p.line === "string" ? p.line : "",
    ...wholeNumber("run", p.run),
    ...wholeNumber("seq", p.seq),
    ...wholeNumber("time", p.time),
  };
}

function wholeNumber<K extends string>(key: K, value: unknown): Partial<Record<K, number>> {
  return Number.isSafeInteger(value) ? ({ [key]: value } as Record<K, number>) : {};
}

function asStoredLine(value: unknown): StoredLogLine | undefined {
  const p = asObject(value);
  if (!p || !Number.isSafeInteger(p.seq) || typeof p.serviceId !== "string") return undefined;
  const run = Number.isSafeInteger(p.run) ? (p.run as number) : 0;
  return {
    seq: p.seq as number,
    serviceId: p.serviceId,
    run,
    stream: asStream(p.stream),
    time: typeof p.time === "number" && Number.isFinite(p.time) ? p.time : 0,
    line: typeof p.line === "string" ? p.line : "",
    ...((p.demo === true || run === 0) && { demo: true }),
  };
}

/** `query_logs`'s answer; lines that are not lines are left out. */
export function toLogPage(payload: unknown): LogPage {
  const p = asObject(payload);
  const lines: StoredLogLine[] = [];
  if (p && Array.isArray(p.lines)) {
    for (const item of p.lines) {
      const line = asStoredLine(item);
      if (line) lines.push(line);
    }
  }
  const total = p && typeof p.total === "number" && p.total >= 0 ? p.total : lines.length;
  return { lines, more: p?.more === true, total };
}

const STATUS_NUMBERS = ["step", "steps", "restarts", "retryInMs", "readyAfterMs"] as const;

/** The keys a reader acts on keep their types or go: a phase it does not know, a text number. */
export function toServiceStatusEvent(payload: unknown): ServiceStatusEvent | undefined {
  const p = asObject(payload);
  if (!p || !isServiceStatus(p.status)) return undefined;
  const event = { ...p } as ServiceStatusEvent;
  if (event.phase !== undefined && !isRunPhase(event.phase)) delete event.phase;
  for (const key of ["message", "detail"] as const)
    if (event[key] !== undefined && typeof event[key] !== "string") delete event[key];
  for (const key of STATUS_NUMBERS) {
    const value = event[key];
    if (value !== undefined && (typeof value !== "number" || !Number.isFinite(value)))
      delete event[key];
  }
  return event;
}

export function toPtyOutput(payload: unknown): PtyOutputPayload | undefined {
  const p = asObject(payload);
  if (!p) return undefined;
  const output: PtyOutputPayload = {
    sessionId: p.sessionId as string,
    data: typeof p.data === "string" ? p.data : "",
  };
  if (typeof p.offset === "number" && Number.isFinite(p.offset)) output.offset = p.offset;
  return output;
}

export function toPtyExit(payload: unknown): PtyExitPayload | undefined {
  const p = asObject(payload);
  if (!p) return undefined;
  return {
    sessionId: p.sessionId as string,
    exitCode: typeof p.exitCode === "number" ? p.exitCode : null,
  };
}
