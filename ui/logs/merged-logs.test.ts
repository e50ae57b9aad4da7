import { describe, expect, it } from "vitest";
import { liveLogEntry, statusLogEntry } from "@/state/log-entries";
import type { LogEntry } from "@/state/log-entries";
import {
  appendMerged,
  liveMergedLines,
  MAX_MERGED_LINES,
  matchParts,
  plainText,
  prependMerged,
} from "./merged-logs";
import type { MergedFilter, MergedLine, MergedLines } from "./merged-logs";

const line = (seq: number, serviceId = "api"): MergedLine => ({
  seq,
  serviceId,
  stream: "stdout",
  text: `${serviceId} ${seq}`,
});
const live = (seq: number, serviceId = "api", stream: "stdout" | "stderr" = "stdout"): LogEntry =>
  liveLogEntry({
    projectId: "p",
    serviceId,
    command: "run",
    commandIndex: 0,
    totalCommands: 1,
    stream,
    line: `${serviceId} ${seq}`,
    run: 1,
    seq,
    time: seq,
  });
const all: MergedFilter = { serviceIds: ["api", "web"], stderrOnly: false, grep: "", regex: false };
const seqs = (lines: readonly MergedLine[]) => lines.map((l) => l.seq);
const page = (lines: MergedLine[], more = false): MergedLines => ({
  lines,
  more,
  total: lines.length,
});

describe("the merged view's lines", () => {
  it.each<[string, MergedFilter, LogEntry[], number[]]>([
    [
      "live lines past the page's newest, in seq order, once",
      all,
      [live(2), live(5, "web"), live(3), live(4)],
      [4, 5],
    ],
    [
      "hidden services and status notes stay out",
      { ...all, serviceIds: ["web"] },
      [live(4), statusLogEntry("web", "running"), live(6, "web")],
      [6],
    ],
    ["stderr only", { ...all, stderrOnly: true }, [live(4), live(5, "api", "stderr")], [5]],
    ["a search", { ...all, grep: "WEB" }, [live(4), live(5, "web")], [5]],
  ])("%s", (_case, filter, entries, expected) => {
    const current = page([line(1), line(3)]);
    const fresh = liveMergedLines(current, entries, filter, (text) =>
      filter.grep === "" ? true : text.toLowerCase().includes(filter.grep.toLowerCase()),
    );
    expect(seqs(fresh)).toEqual(expected);
  });

  it("live lines past the cap push the oldest out; the total counts them", () => {
    const full = page(Array.from({ length: MAX_MERGED_LINES }, (_, i) => line(i + 1)));
    const next = appendMerged(full, [line(MAX_MERGED_LINES + 1), line(MAX_MERGED_LINES + 2)]);
    expect(next.lines).toHaveLength(MAX_MERGED_LINES);
    expect(seqs(next.lines.slice(0, 1))).toEqual([3]);
    expect([next.more, next.total]).toEqual([true, MAX_MERGED_LINES + 2]);
  });

  it("an older page goes before, without lines it already holds, as far as there is room", () => {
    expect(
      seqs(prependMerged(page([line(5), line(6)], true), [line(3), line(4), line(5)], false).lines),
    ).toEqual([3, 4, 5, 6]);
    const nearlyFull = page(
      Array.from({ length: MAX_MERGED_LINES - 1 }, (_, i) => line(i + 100)),
      true,
    );
    const next = prependMerged(nearlyFull, [line(1), line(2)], false);
    expect([next.lines[0]!.seq, next.lines.length, next.more]).toEqual([2, MAX_MERGED_LINES, true]);
  });

  it.each<[string, string, boolean, string[]]>([
    ["text, any case", "ab", false, ["[ab]", "-", "[AB]"]],
    ["text with pattern characters", "a.", false, ["ab-AB"]],
    ["a pattern", "a.", true, ["[ab]", "-", "[AB]"]],
    ["a pattern that cannot be used", "(", true, ["ab-AB"]],
  ])("matches of %s are marked", (_case, grep, regex, expected) => {
    const parts = matchParts("ab-AB", { grep, regex });
    expect(parts.map((part) => (part.match ? `[${part.text}]` : part.text))).toEqual(expected);
  });

  it("terminal escapes are left out of the text", () => {
    expect(plainText("\x1b[31mred\x1b[0m \x1b]8;;http://x\x07link\x1b]8;;\x07")).toBe("red link");
  });
});
