// Event payloads come from another process; these turn each delivery into the record the
// handlers expect, or into nothing when it cannot be one.

import { isRunPhase, isServiceStatus } from "./types";
import type {
  LogStream,
  PtyExitPayload,
  PtyOutputPayload,
  ServiceLogEvent,
  ServiceStatusEvent,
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
  };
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
