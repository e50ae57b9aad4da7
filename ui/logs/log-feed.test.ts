import { describe, expect, it } from "vitest";
import { historyLogEntry, LogList, MAX_LOG_ENTRIES } from "@/state/log-entries";
import type { LogEntry } from "@/state/log-entries";
import { LogFeed } from "./log-feed";
import type { FrameScheduler } from "./log-feed";

/** A terminal that keeps its screen as text lines, and frames that run when the test says. */
function setup(initial: LogList) {
  const calls: string[] = [];
  let screen = "";
  const terminal = {
    write(data: string) {
      calls.push("write");
      screen += data;
    },
    reset() {
      calls.push("reset");
      screen = "";
    },
  };
  let pending: (() => void) | undefined;
  const frames: FrameScheduler = {
    request(callback) {
      pending = callback;
      return () => (pending = undefined);
    },
  };
  const feed = new LogFeed(terminal, initial, frames);
  return {
    feed,
    calls,
    lines: () =>
      screen
        .split("\r\n")
        .slice(0, -1)
        .map((line) => line.replace(/\x1b\[\d+m/g, "")),
    frame() {
      const run = pending;
      pending = undefined;
      run?.();
    },
  };
}

const entries = (from: number, to: number): LogEntry[] =>
  Array.from({ length: to - from }, (_, i) => historyLogEntry("api", `line ${from + i}`));

describe("LogFeed", () => {
  it("writes each entry once, in one write per frame, while the cap drops old ones", () => {
    let list = LogList.empty().append(entries(0, 3), MAX_LOG_ENTRIES);
    const view = setup(list);
    view.calls.length = 0;
    for (let from = 3; from < 2503; from += 100) {
      list = list.append(entries(from, from + 100), MAX_LOG_ENTRIES);
      view.feed.update(list);
    }
    view.frame();
    expect(view.calls).toEqual(["write"]);
    expect(view.lines()).toEqual(entries(0, 2503).map((e) => e.message));
  });

  it("the waiting note gives way to the first line", () => {
    const view = setup(LogList.empty());
    expect(view.lines()).toEqual(["Waiting for output..."]);
    view.feed.update(LogList.empty().append(entries(0, 1), 10));
    view.frame();
    expect(view.lines()).toEqual(["line 0"]);
  });

  it("after a clear only what comes later shows, on the list that replaced the old one", () => {
    let list = LogList.empty().append(entries(0, 2), 10);
    const view = setup(list);
    list = list.append(entries(2, 3), 10);
    view.feed.update(list); // arrived before the clear, not yet drawn
    view.feed.clear();
    view.frame();
    expect(view.lines()).toEqual(["Terminal cleared."]);
    const emptied = LogList.empty();
    view.feed.update(emptied);
    view.frame();
    expect(view.lines()).toEqual(["Terminal cleared."]);
    view.feed.update(emptied.append(entries(9, 10), 10));
    view.frame();
    expect(view.lines()).toEqual(["line 9"]);
  });

  it("a list replaced by another with entries is drawn afresh", () => {
    const view = setup(LogList.empty().append(entries(0, 2), 10));
    view.feed.update(LogList.from(entries(5, 7)));
    view.frame();
    expect(view.lines()).toEqual(["line 5", "line 6"]);
  });

  it("a disposed feed writes nothing more", () => {
    const view = setup(LogList.empty());
    view.feed.update(LogList.empty().append(entries(0, 1), 10));
    view.feed.dispose();
    view.frame();
    expect(view.lines()).toEqual(["Waiting for output..."]);
  });
});
