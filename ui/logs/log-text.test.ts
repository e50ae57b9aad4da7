import { describe, expect, it } from "vitest";
import type { LogEntry } from "@/state/log-entries";
import { copyLine, copyText, entryText } from "./log-text";

const at = (h: number, m: number, s: number) => new Date(2026, 0, 2, h, m, s).getTime();

function entry(fields: Partial<LogEntry>): LogEntry {
  return {
    id: "x",
    serviceId: "web",
    stream: "stdout",
    message: "ready",
    timestamp: at(9, 5, 3),
    source: "live",
    ...fields,
  };
}

describe("log text", () => {
  it.each<[string, Partial<LogEntry>, string]>([
    ["with its command", { command: "bun dev" }, "[09:05:03][STDOUT] bun dev › ready"],
    ["without a command", {}, "[09:05:03][STDOUT] ready"],
    ["of stderr", { stream: "stderr", command: "make" }, "[09:05:03][STDERR] make › ready"],
    ["a status note", { stream: "system", timestamp: at(23, 0, 9) }, "[23:00:09][SYSTEM] ready"],
  ])("copies an entry %s", (_case, fields, expected) => {
    expect(copyLine(entry(fields))).toBe(expected);
  });

  it("copies entries one per line, and nothing for none", () => {
    expect(copyText([entry({ message: "a" }), entry({ message: "b" })])).toBe(
      "[09:05:03][STDOUT] a\n[09:05:03][STDOUT] b",
    );
    expect(copyText([])).toBe("");
  });

  it.each<[string, Partial<LogEntry>, string]>([
    [
      "a status note in grey",
      { stream: "system", message: "Stopped" },
      "\x1b[90mStopped\x1b[0m\r\n",
    ],
    ["output as written", { stream: "stderr", message: "\x1b[31mboom" }, "\x1b[31mboom\r\n"],
  ])("writes %s", (_case, fields, expected) => {
    expect(entryText(entry(fields))).toBe(expected);
  });
});
