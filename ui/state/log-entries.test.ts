import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ServiceLogEvent } from "@/client";
import {
  appendLogEntries,
  DEMO_LINES_END_NOTE,
  DEMO_LINES_NOTE,
  EARLIER_RUN_NOTE,
  historyLogEntry,
  historyLogs,
  joinHistory,
  liveLogEntry,
  LogList,
  MAX_LOG_ENTRIES,
  statusLogEntry,
  storedLogEntry,
} from "./log-entries";
import type { LogEntry, LogsByService } from "./log-entries";

const NOW = 1_760_000_000_000;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => {
  vi.useRealTimers();
});

const event: ServiceLogEvent = {
  projectId: "p",
  serviceId: "api",
  command: "npm start",
  commandIndex: 1,
  totalCommands: 2,
  stream: "stderr",
  line: "boom",
};

describe("log entry makers", () => {
  it("liveLogEntry copies the event and stamps it now", () => {
    expect(liveLogEntry(event)).toMatchObject({
      serviceId: "api",
      stream: "stderr",
      message: "boom",
      timestamp: NOW,
      command: "npm start",
      commandIndex: 1,
      totalCommands: 2,
      source: "live",
    });
  });

  it("liveLogEntry falls back where the event is incomplete", () => {
    const loose = { ...event, commandIndex: NaN, totalCommands: Infinity } as ServiceLogEvent;
    delete (loose as Partial<ServiceLogEvent>).line;
    delete (loose as Partial<ServiceLogEvent>).stream;
    expect(liveLogEntry(loose)).toMatchObject({
      message: "",
      stream: "stdout",
      commandIndex: 0,
      totalCommands: 1,
    });
  });

  it("historyLogEntry is stdout, aged from now", () => {
    expect(historyLogEntry("api", "old line", 75)).toMatchObject({
      stream: "stdout",
      message: "old line",
      timestamp: NOW - 75,
      source: "history",
    });
    expect(historyLogEntry("api", "x").timestamp).toBe(NOW);
  });

  it.each([
    ["a message, trimmed", "degraded", "  port in use ", "port in use"],
    ["no message", "degraded", undefined, "Status changed to DEGRADED"],
    ["a blank message", " running ", "   ", "Status changed to RUNNING"],
    ["a blank status", " ", undefined, "Status changed to STATUS"],
  ])("statusLogEntry with %s", (_case, status, message, expected) => {
    expect(statusLogEntry("api", status, message)).toMatchObject({
      stream: "system",
      message: expected,
      source: "status",
    });
  });

  it("ids are the service id, the time and a counter, all unique", () => {
    const ids = Array.from({ length: 50 }, () => historyLogEntry("api", "x").id);
    expect(new Set(ids).size).toBe(50);
    expect(ids[0]).toMatch(new RegExp(`^api-${NOW.toString(36)}-[0-9a-z]+$`));
  });

  it("stored lines become history entries 25 ms apart, oldest first", () => {
    const logs = historyLogs({ api: ["a", "b", "c"], web: [] });
    expect(logs.api!.map((e) => [e.message, e.timestamp])).toEqual([
      ["a", NOW - 75],
      ["b", NOW - 50],
      ["c", NOW - 25],
    ]);
    expect(logs.web!.length).toBe(0);
  });
});

describe("appendLogEntries", () => {
  const lines = (serviceId: string, from: number, to: number) =>
    Array.from({ length: to - from }, (_, i) => historyLogEntry(serviceId, `line ${from + i}`));
  const messages = (logs: LogsByService, serviceId: string) =>
    logs[serviceId]!.map((entry) => entry.message);

  it("creates the list and leaves the input map and the old list alone", () => {
    const before: LogsByService = {};
    const once = appendLogEntries(before, "api", lines("api", 0, 1));
    const twice = appendLogEntries(once, "api", lines("api", 1, 3));
    expect(before).toEqual({});
    expect(messages(once, "api")).toEqual(["line 0"]);
    expect(messages(twice, "api")).toEqual(["line 0", "line 1", "line 2"]);
  });

  it.each([
    ["one entry at a time", 1],
    ["in batches smaller than the cap", 7],
    ["in one batch larger than the cap", 2500],
  ])(`keeps the newest ${MAX_LOG_ENTRIES} entries of one service only, %s`, (_case, size) => {
    let logs: LogsByService = appendLogEntries({}, "web", [historyLogEntry("web", "keep")]);
    for (let from = 0; from < 2500; from += size) {
      logs = appendLogEntries(logs, "api", lines("api", from, Math.min(2500, from + size)));
    }
    expect(logs.api!.length).toBe(MAX_LOG_ENTRIES);
    expect(logs.api!.at(0)!.message).toBe("line 1500");
    expect(logs.api!.at(-1)!.message).toBe("line 2499");
    expect(messages(logs, "api")).toEqual(
      Array.from({ length: MAX_LOG_ENTRIES }, (_, i) => `line ${1500 + i}`),
    );
    expect(messages(logs, "web")).toEqual(["keep"]);
  });

  it("a list loaded longer than the cap is trimmed on the next append", () => {
    const loaded = historyLogs({ api: Array.from({ length: 1200 }, (_, i) => `l${i}`) });
    expect(loaded.api!.length).toBe(1200);
    const after = appendLogEntries(loaded, "api", [historyLogEntry("api", "new")]);
    expect(after.api!.length).toBe(MAX_LOG_ENTRIES);
    expect(after.api!.at(0)!.message).toBe("l201");
    expect(after.api!.at(-1)!.message).toBe("new");
  });
});

describe("stored lines joined with live ones", () => {
  const stored = (seq: number, run: number) =>
    storedLogEntry({ seq, serviceId: "api", run, stream: "stdout", time: NOW, line: `s${seq}` });
  const live = (seq: number, run: number) =>
    liveLogEntry({ ...event, stream: "stdout", line: `s${seq}`, run, seq });
  const text = (entries: Iterable<LogEntry>) => Array.from(entries, (entry) => entry.message);

  it.each<[string, LogEntry[], LogEntry[], string[]]>([
    [
      "live lines the history holds show once",
      [stored(1, 1), stored(2, 1), stored(3, 1)],
      [live(2, 1), live(3, 1), live(4, 1)],
      ["s1", "s2", "s3", "s4"],
    ],
    [
      "a status note that came meanwhile stays after the history",
      [stored(1, 1)],
      [statusLogEntry("api", "running"), live(2, 1)],
      ["s1", "Status changed to RUNNING", "s2"],
    ],
    [
      "a divider between runs, also where the live lines begin a new one",
      [stored(1, 1), stored(2, 2), stored(3, 2)],
      [live(3, 2), live(4, 3)],
      ["s1", EARLIER_RUN_NOTE, "s2", "s3", EARLIER_RUN_NOTE, "s4"],
    ],
    [
      "demonstration lines are marked as such, never as a run",
      [stored(1, 0), stored(2, 0), stored(3, 1)],
      [],
      [DEMO_LINES_NOTE, "s1", "s2", DEMO_LINES_END_NOTE, "s3"],
    ],
    ["nothing stored: what came live", [], [live(7, 4)], ["s7"]],
  ])("%s", (_case, history, meanwhile, expected) => {
    expect(text(joinHistory(history, meanwhile))).toEqual(expected);
  });

  it("live deliveries mark a new run against the list's last one", () => {
    let logs: LogsByService = { api: LogList.from(joinHistory([stored(1, 1)], [])) };
    logs = appendLogEntries(logs, "api", [statusLogEntry("api", "running")]);
    logs = appendLogEntries(logs, "api", [live(2, 2), live(3, 2)]);
    logs = appendLogEntries(logs, "api", [live(4, 2)]);
    expect(text(logs.api!)).toEqual([
      "s1",
      "Status changed to RUNNING",
      EARLIER_RUN_NOTE,
      "s2",
      "s3",
      "s4",
    ]);
  });
});
