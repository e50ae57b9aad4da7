// What the log panel writes to its terminal and what it copies, as plain text functions.

import type { LogEntry } from "@/state/log-entries";

const GREY = "\x1b[90m";
const RESET = "\x1b[0m";

/** A note of the panel's own, in grey ("Waiting for output...", "Terminal cleared."). */
export function greyLine(text: string): string {
  return `${GREY}${text}${RESET}\r\n`;
}

/**
 * One entry as terminal input: a status note in grey, anything else exactly as the service wrote
 * it, so its own escape sequences take effect. Neither time nor stream is shown.
 */
export function entryText(entry: LogEntry): string {
  return entry.stream === "system" ? greyLine(entry.message) : `${entry.message}\r\n`;
}

const two = (n: number) => String(n).padStart(2, "0");

/** "[hh:mm:ss][STREAM] command › message" in local time; the command part only when known. */
export function copyLine(entry: LogEntry): string {
  const time = new Date(entry.timestamp);
  const clock = `${two(time.getHours())}:${two(time.getMinutes())}:${two(time.getSeconds())}`;
  const command = entry.command ? `${entry.command} › ` : "";
  return `[${clock}][${entry.stream.toUpperCase()}] ${command}${entry.message}`;
}

/** The service's lines and status notes; the panel's dividers between runs are not copied. */
export function copyText(entries: Iterable<LogEntry>): string {
  const lines: string[] = [];
  for (const entry of entries) if (entry.source !== "divider") lines.push(copyLine(entry));
  return lines.join("\n");
}
