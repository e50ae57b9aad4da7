// `query_logs` over the demonstration data: the same answers the core gives for its seeded
// project (every line is of run 0, marked `demo`), so the page reads history one way whether or
// not the core is there.

import { CommandError } from "./bridge";
import type { LogPage, LogQuery, ProjectLogs, StoredLogLine } from "./types";

const DEFAULT_LIMIT = 1000;
const MAX_LIMIT = 10_000;
const INVALID_PATTERN = "invalid-pattern";

/** The demonstration lines' clock ("[09:12:04] ..."), in ms of a fixed day; 0 without one. */
function clockOf(text: string): number {
  const match = /^\[(\d\d):(\d\d):(\d\d)\]/.exec(text);
  if (!match) return 0;
  const [, h, m, s] = match;
  return Date.UTC(2025, 9, 24, Number(h), Number(m), Number(s));
}

/**
 * The project's lines numbered as a store would: in the order their clocks say they were
 * printed (lines without one keep their place per service), seqs from 1.
 */
export function demoStoredLines(logs: ProjectLogs): StoredLogLine[] {
  const lines = Object.entries(logs).flatMap(([serviceId, texts]) =>
    texts.map((line) => ({ serviceId, line, time: clockOf(line) })),
  );
  lines.sort((a, b) => a.time - b.time);
  return lines.map((entry, i) => ({
    seq: i + 1,
    serviceId: entry.serviceId,
    run: 0,
    stream: "stdout",
    time: entry.time,
    line: entry.line,
    demo: true,
  }));
}

function matcher(query: LogQuery): (line: string) => boolean {
  const text = query.grep ?? "";
  if (text === "") return () => true;
  if (!query.regex) {
    const needle = text.toLowerCase();
    return (line) => line.toLowerCase().includes(needle);
  }
  let pattern: RegExp;
  try {
    pattern = new RegExp(text, "iu");
  } catch (error) {
    const reason = error instanceof Error ? error.message : String(error);
    throw new CommandError(`invalid search pattern: ${reason}`, INVALID_PATTERN);
  }
  return (line) => pattern.test(line);
}

export function queryDemoLogs(logs: ProjectLogs, query: LogQuery): LogPage {
  const matches = matcher(query);
  const services = query.serviceIds ? new Set(query.serviceIds) : undefined;
  const passing = demoStoredLines(logs).filter(
    (line) =>
      (!services || services.has(line.serviceId)) &&
      (!query.stderrOnly || line.stream === "stderr") &&
      (query.since === undefined || line.time >= query.since) &&
      matches(line.line),
  );
  const inWindow = passing.filter(
    (line) =>
      (query.beforeSeq === undefined || line.seq < query.beforeSeq) &&
      (query.afterSeq === undefined || line.seq > query.afterSeq),
  );
  const limit = Math.min(Math.max(0, query.limit ?? DEFAULT_LIMIT), MAX_LIMIT);
  const lines = limit === 0 ? [] : inWindow.slice(-limit);
  return { lines, more: inWindow.length > lines.length, total: passing.length };
}
