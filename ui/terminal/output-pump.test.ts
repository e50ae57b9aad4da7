import { describe, expect, it } from "vitest";
import type { FrameScheduler } from "../logs/log-feed";
import {
  KEPT_WHEN_BEHIND,
  MAX_PENDING,
  OutputPump,
  SKIPPED_NOTE,
  WRITE_PIECE,
} from "./output-pump";

/** A widget that parses a write when the test says, and frames that run when the test says. */
function setup() {
  const writes: string[] = [];
  const parsed: Array<() => void> = [];
  const batches: string[] = [];
  let frame: (() => void) | undefined;
  const frames: FrameScheduler = {
    request(callback) {
      frame = callback;
      return () => (frame = undefined);
    },
  };
  const terminal = {
    write(data: string, callback?: () => void) {
      writes.push(data);
      if (callback) parsed.push(callback);
    },
  };
  const pump = new OutputPump(terminal, (text) => batches.push(text), frames);
  return {
    pump,
    writes,
    batches,
    frame() {
      const run = frame;
      frame = undefined;
      run?.();
    },
    parse() {
      for (const done of parsed.splice(0)) done();
    },
  };
}

describe("OutputPump", () => {
  it("writes what arrived in one frame as one batch, and waits for the widget before the next", () => {
    const view = setup();
    for (let i = 0; i < 1000; i++) view.pump.push(`${i}\n`);
    view.frame();
    expect(view.writes).toHaveLength(1);
    view.pump.push("later");
    view.frame(); // no frame was asked for while the widget still parses
    expect(view.writes).toHaveLength(1);
    view.parse();
    view.frame();
    expect(view.writes.join("")).toBe(
      Array.from({ length: 1000 }, (_, i) => `${i}\n`).join("") + "later",
    );
    expect(view.batches.join("")).toBe(view.writes.join(""));
  });

  it("cuts a big batch into pieces, never inside a surrogate pair", () => {
    const view = setup();
    const text = `${"a".repeat(WRITE_PIECE - 1)}😀${"b".repeat(3 * WRITE_PIECE)}`;
    view.pump.push(text);
    view.frame();
    expect(view.writes.length).toBeGreaterThan(3);
    expect(view.writes.every((piece) => piece.length <= WRITE_PIECE)).toBe(true);
    expect(view.writes[0].endsWith("a")).toBe(true);
    expect(view.writes.join("")).toBe(text);
  });

  it("writeNow goes after what is pending and reports when parsed; dispose hands on the rest", () => {
    const view = setup();
    view.pump.push("last words\n");
    let done = false;
    view.pump.writeNow("[end]", () => (done = true));
    expect(view.writes.join("")).toBe("last words\n[end]");
    expect(done).toBe(false);
    view.parse();
    expect(done).toBe(true);

    view.pump.push("unseen");
    view.pump.dispose();
    view.frame();
    expect(view.writes.join("")).toBe("last words\n[end]");
    expect(view.batches.at(-1)).toBe("unseen");
  });

  it("a flood the widget cannot keep up with keeps only its newest whole lines", () => {
    const view = setup();
    view.pump.push("first\n");
    view.frame(); // the widget is busy with this while the flood comes in
    const line = (i: number) => `${String(i).padStart(7, "0")} ${"x".repeat(71)}\n`;
    const lines = Math.ceil(MAX_PENDING / 80) + 1000;
    let flood = "";
    for (let i = 0; i < lines; i++) flood += line(i);
    view.pump.push(flood.slice(0, 1000 * 80));
    view.pump.push(flood.slice(1000 * 80));
    view.parse();
    view.frame();
    const written = view.writes.slice(1).join("");
    expect(written.startsWith(SKIPPED_NOTE)).toBe(true);
    const kept = written.slice(SKIPPED_NOTE.length);
    expect(kept.endsWith(line(lines - 1))).toBe(true);
    expect(kept.length).toBeLessThanOrEqual(KEPT_WHEN_BEHIND);
    expect(kept.length).toBeGreaterThan(KEPT_WHEN_BEHIND - 2 * 80);
    expect(kept.length % 80).toBe(0);
  });
});
