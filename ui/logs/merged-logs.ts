// The "All services" view's lines as plain functions: the stored lines of the project's shown
// services in one seq order, live lines joined after them, older pages put before them, and the
// parts of a line a search matched.

import type { LogStream, StoredLogLine } from "@/client";
import type { LogEntry } from "@/state/log-entries";

export interface MergedLine {
  seq: number;
  serviceId: string;
  stream: LogStream;
  /** As printed, less its terminal escape sequences (the view is text, not a terminal). */
  text: string;
}

/** What the view asks the store for. */
export interface MergedFilter {
  serviceIds: readonly string[];
  stderrOnly: boolean;
  /** Empty: no search. */
  grep: string;
  regex: boolean;
}

export interface MergedLines {
  lines: MergedLine[];
  /** Older lines than the first pass the filter (load them with `beforeSeq`). */
  more: boolean;
  /** Lines of the whole store that pass the filter, live ones included. */
  total: number;
}

/** Lines the view holds at most; older ones leave as newer come (and `more` says so). */
export const MAX_MERGED_LINES = 5000;

// CSI (colours, cursor moves), OSC (titles, hyperlinks; ended by BEL or ST) and two-byte escapes.
// eslint-disable-next-line no-control-regex
const ESCAPES = /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_]/g;

export function plainText(line: string): string {
  return line.includes("\x1b") ? line.replace(ESCAPES, "") : line;
}

export function storedMergedLine(line: StoredLogLine): MergedLine {
  return {
    seq: line.seq,
    serviceId: line.serviceId,
    stream: line.stream,
    text: plainText(line.line),
  };
}

/**
 * Whether a line passes a search, as the store decides it: a text anywhere in the line, or a
 * regular expression, both ignoring case. Undefined when the pattern does not compile here.
 */
export function lineMatcher(
  filter: Pick<MergedFilter, "grep" | "regex">,
): ((text: string) => boolean) | undefined {
  if (filter.grep === "") return () => true;
  if (!filter.regex) {
    const needle = filter.grep.toLowerCase();
    return (text) => text.toLowerCase().includes(needle);
  }
  try {
    const pattern = new RegExp(filter.grep, "i");
    return (text) => pattern.test(text);
  } catch {
    return undefined;
  }
}

/**
 * The live entries (one service's, or several) that belong after `current`: numbered by the
 * core, past its newest seq, of a shown service and passing the filter; in seq order.
 */
export function liveMergedLines(
  current: MergedLines,
  entries: readonly LogEntry[],
  filter: MergedFilter,
  matches: (text: string) => boolean,
): MergedLine[] {
  const newest = current.lines.at(-1)?.seq ?? -1;
  const shown = new Set(filter.serviceIds);
  const out: MergedLine[] = [];
  for (const entry of entries) {
    if (entry.seq === undefined || entry.seq <= newest || entry.source === "divider") continue;
    if (!shown.has(entry.serviceId)) continue;
    if (filter.stderrOnly && entry.stream !== "stderr") continue;
    const text = plainText(entry.message);
    if (!matches(text)) continue;
    out.push({ seq: entry.seq, serviceId: entry.serviceId, stream: entry.stream, text });
  }
  return out.sort((a, b) => a.seq - b.seq);
}

/** `current` with `fresh` (newer lines) after it, keeping the newest MAX_MERGED_LINES. */
export function appendMerged(current: MergedLines, fresh: readonly MergedLine[]): MergedLines {
  if (fresh.length === 0) return current;
  const lines = [...current.lines, ...fresh];
  const drop = Math.max(0, lines.length - MAX_MERGED_LINES);
  return {
    lines: drop > 0 ? lines.slice(drop) : lines,
    more: current.more || drop > 0,
    total: current.total + fresh.length,
  };
}

/**
 * `current` with an older page before it. The view holds MAX_MERGED_LINES at most: what does
 * not fit is left out of the page's oldest lines, so `more` stays true and scrolling up reads
 * them again.
 */
export function prependMerged(
  current: MergedLines,
  older: readonly MergedLine[],
  olderMore: boolean,
): MergedLines {
  const first = current.lines[0]?.seq ?? Number.POSITIVE_INFINITY;
  const page = older.filter((line) => line.seq < first);
  const room = Math.max(0, MAX_MERGED_LINES - current.lines.length);
  const kept = page.length > room ? page.slice(page.length - room) : page;
  return {
    lines: [...kept, ...current.lines],
    more: olderMore || kept.length < page.length,
    total: current.total,
  };
}

/** A line cut into the parts a search matched (`match`) and the rest, in order. */
export function matchParts(
  text: string,
  filter: Pick<MergedFilter, "grep" | "regex">,
): Array<{ text: string; match: boolean }> {
  if (filter.grep === "") return [{ text, match: false }];
  let pattern: RegExp;
  try {
    pattern = filter.regex
      ? new RegExp(filter.grep, "gi")
      : new RegExp(filter.grep.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "gi");
  } catch {
    return [{ text, match: false }];
  }
  const parts: Array<{ text: string; match: boolean }> = [];
  let at = 0;
  for (const found of text.matchAll(pattern)) {
    const start = found.index;
    const end = start + found[0].length;
    if (end === start) continue;
    if (start > at) parts.push({ text: text.slice(at, start), match: false });
    parts.push({ text: text.slice(start, end), match: true });
    at = end;
  }
  if (at < text.length) parts.push({ text: text.slice(at), match: false });
  return parts;
}
