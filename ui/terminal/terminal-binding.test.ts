import { describe, expect, it, vi } from "vitest";
import type { PtyBufferResponse, PtyEventHandlers } from "@/client/types";
import type { FrameScheduler } from "../logs/log-feed";
import { TERMINAL_THEME } from "../logs/terminal-theme";
import {
  bindTerminal,
  EXIT_NOTE,
  FAILED_NOTE,
  type TerminalSettings,
  type TerminalWidget,
} from "./terminal-binding";
import { TerminalManager } from "./terminal-manager";

/** A core that knows the sessions in `live`, answering each call at once. */
function fakeCore(live: Record<string, string>, spawnAs: string | null = "new-1") {
  const calls: Array<[string, ...unknown[]]> = [];
  let handlers: PtyEventHandlers = {};
  const client = {
    ptySpawn: vi.fn(async (options?: object) => {
      calls.push(["spawn", options]);
      return spawnAs === null ? undefined : { sessionId: spawnAs };
    }),
    ptyWrite: vi.fn(async (id: string, data: string) => (calls.push(["write", id, data]), true)),
    ptyResize: vi.fn(
      async (id: string, c: number, r: number) => (calls.push(["resize", id, c, r]), true),
    ),
    ptyClose: vi.fn(async (id: string) => (calls.push(["close", id]), true)),
    ptyGetBuffer: vi.fn(async (id: string): Promise<PtyBufferResponse> => ({
      sessionId: id,
      buffer: live[id] ?? "",
    })),
    ptyHasSession: vi.fn(async (id: string) => id in live),
    subscribePtyEvents: vi.fn(async (h: PtyEventHandlers) => {
      handlers = h;
      return () => (handlers = {});
    }),
  };
  return {
    client,
    calls,
    output: (sessionId: string, data: string, offset?: number) =>
      handlers.onOutput?.({ sessionId, data, offset }),
    exit: (sessionId: string) => handlers.onExit?.({ sessionId, exitCode: null }),
  };
}

/** A widget of 100×30 cells whose writes are parsed at once. */
function fakeWidget() {
  let typed: ((data: string) => void) | undefined;
  const widget: TerminalWidget & { screen: string; disposed: boolean } = {
    cols: 100,
    rows: 30,
    screen: "",
    disposed: false,
    open: () => {},
    fit: () => {},
    focus: () => {},
    write(data, callback) {
      widget.screen += data;
      callback?.();
    },
    onInput(listener) {
      typed = listener;
      return { dispose: () => (typed = undefined) };
    },
    dispose() {
      widget.disposed = true;
    },
  };
  return { widget, type: (data: string) => typed?.(data) };
}

/** Frames that run at once, or, once `hold` was called, when the test says. */
function testFrames() {
  let held: Array<() => void> | null = null;
  const scheduler: FrameScheduler = {
    request(callback) {
      if (held) held.push(callback);
      else callback();
      return () => {};
    },
  };
  return {
    scheduler,
    hold: () => (held = []),
    run() {
      for (const callback of held?.splice(0) ?? []) callback();
    },
  };
}

function bind(core: ReturnType<typeof fakeCore>, settings: Partial<TerminalSettings> = {}) {
  const frames = testFrames();
  const { widget, type } = fakeWidget();
  const manager = new TerminalManager();
  const container = document.createElement("div");
  const release = bindTerminal(
    container,
    {
      theme: TERMINAL_THEME,
      fontFamily: "monospace",
      fontSize: 13,
      lineHeight: 1.4,
      readOnly: false,
      persistent: false,
      sessionKey: "",
      ...settings,
    },
    {
      client: core.client,
      manager,
      createWidget: () => widget,
      observeSize: () => () => {},
      frames: frames.scheduler,
    },
  );
  const bound = () => vi.waitFor(() => expect(container.dataset.initialized).toBe("true"));
  return { widget, type, manager, container, release, bound, frames };
}

describe("bindTerminal", () => {
  it("starts a session in the directory at the widget's size when the recorded one is gone", async () => {
    const core = fakeCore({});
    const onReady = vi.fn();
    const view = bind(core, { directory: "/srv/app", existingSessionId: "gone", onReady });
    await view.bound();
    expect(core.calls).toEqual([
      ["spawn", { directory: "/srv/app", cols: 100, rows: 30 }],
      ["resize", "new-1", 100, 30],
    ]);
    expect(onReady).toHaveBeenCalledWith("new-1");
    expect(view.container.dataset.attach).toBe("new");
  });

  it("reattaches: repaints the core's history, or the page's copy when the core has none", async () => {
    for (const [history, pageCopy, shown] of [
      ["from core", "from page", "from core"],
      ["", "from page", "from page"],
    ]) {
      const core = fakeCore({ s1: history });
      const { widget } = fakeWidget();
      const manager = new TerminalManager();
      manager.registerSession("p", "s1");
      manager.appendToBuffer("s1", pageCopy);
      const container = document.createElement("div");
      bindTerminal(
        container,
        {
          theme: {},
          fontFamily: "",
          fontSize: 13,
          lineHeight: 1,
          readOnly: false,
          persistent: true,
          sessionKey: "p",
          existingSessionId: "s1",
        },
        {
          client: core.client,
          manager,
          createWidget: () => widget,
          observeSize: () => () => {},
          frames: testFrames().scheduler,
        },
      );
      await vi.waitFor(() => expect(container.dataset.attach).toBe("reattach"));
      expect(widget.screen).toBe(shown);
      expect(core.client.ptySpawn).not.toHaveBeenCalled();
      expect(manager.getSession("p")?.terminal).toBe(widget);
    }
  });

  it("writes each byte once however output and the repaint's reply interleave", async () => {
    // The session printed "ab", "c", "d", "e" (offsets 0, 2, 3, 4); the history holds "abc".
    const pieces: Array<[number, string]> = [
      [0, "ab"],
      [2, "c"],
      [3, "d"],
      [4, "e"],
    ];
    // How many pieces arrive before the reply; the rest follow it.
    for (const before of [0, 1, 2, 3, 4]) {
      const core = fakeCore({ s1: "abc" });
      let answer: () => void = () => {};
      core.client.ptyGetBuffer.mockImplementation(
        (id: string) =>
          new Promise((resolve) => {
            answer = () => resolve({ sessionId: id, buffer: "abc", end: 3 });
          }),
      );
      const view = bind(core, { existingSessionId: "s1" });
      view.frames.hold();
      await vi.waitFor(() => expect(core.client.ptyGetBuffer).toHaveBeenCalled());
      const send = ([offset, data]: [number, string]) => core.output("s1", data, offset);
      pieces.slice(0, before).forEach(send);
      answer();
      await view.bound();
      pieces.slice(before).forEach(send);
      view.frames.run();
      expect(view.widget.screen, `${before} before the reply`).toBe("abcde");
    }
  });

  it("shows what a new shell printed before the reply that names it", async () => {
    const core = fakeCore({});
    let answer: () => void = () => {};
    core.client.ptySpawn.mockImplementation(
      () => new Promise((resolve) => (answer = () => resolve({ sessionId: "new-1" }))),
    );
    const view = bind(core);
    view.frames.hold();
    await vi.waitFor(() => expect(core.client.ptySpawn).toHaveBeenCalled());
    core.output("new-1", "$ ", 0);
    core.output("someone-else", "not mine", 0);
    answer();
    await view.bound();
    view.frames.run();
    expect(view.widget.screen).toBe("$ ");
  });

  it("shows only its own session's output and sends keystrokes unless read-only", async () => {
    for (const readOnly of [false, true]) {
      const core = fakeCore({});
      const onData = vi.fn();
      const view = bind(core, { readOnly, onData });
      await view.bound();
      core.output("someone-else", "not mine");
      core.output("new-1", "mine");
      view.type("ls\r");
      expect(view.widget.screen).toBe("mine");
      expect(onData).toHaveBeenCalledExactlyOnceWith("mine");
      expect(core.calls.filter(([name]) => name === "write")).toEqual(
        readOnly ? [] : [["write", "new-1", "ls\r"]],
      );
    }
  });

  it("when the shell ends: the note after the last output, the record gone, onExit", async () => {
    const core = fakeCore({});
    const onExit = vi.fn();
    const view = bind(core, { persistent: true, sessionKey: "p", onExit });
    await view.bound();
    core.exit("someone-else");
    expect(onExit).not.toHaveBeenCalled();
    // The end overtakes the last output: both come in one delivery, the end first.
    view.frames.hold();
    core.exit("new-1");
    core.output("new-1", "logout");
    view.frames.run();
    core.output("new-1", "after the note");
    expect(view.widget.screen).toBe(`logout${EXIT_NOTE}`);
    expect(view.manager.getSession("p")).toBeUndefined();
    expect(view.widget.disposed).toBe(true);
    expect(onExit).toHaveBeenCalledExactlyOnceWith(null);
  });

  it("release ends a session that is not persistent and only lets go of one that is", async () => {
    for (const persistent of [false, true]) {
      const core = fakeCore({});
      const view = bind(core, { persistent, sessionKey: "p" });
      await view.bound();
      core.output("new-1", "seen");
      view.release();
      expect(view.widget.disposed).toBe(true);
      expect(view.container.dataset.initialized).toBeUndefined();
      expect(core.calls.some(([name]) => name === "close")).toBe(!persistent);
      expect(view.manager.getSession("p")).toEqual(
        persistent
          ? expect.objectContaining({ sessionId: "new-1", terminal: null, buffer: "seen" })
          : undefined,
      );
    }
  });

  it("a shell that comes up after its view went is closed, not left running unseen", async () => {
    const core = fakeCore({});
    let answer: (value: { sessionId: string }) => void = () => {};
    core.client.ptySpawn.mockImplementationOnce(() => new Promise((resolve) => (answer = resolve)));
    const view = bind(core, { persistent: true, sessionKey: "p" });
    await vi.waitFor(() => expect(core.client.ptySpawn).toHaveBeenCalled());
    view.release();
    answer({ sessionId: "late" });
    await vi.waitFor(() => expect(core.client.ptyClose).toHaveBeenCalledWith("late"));
    expect(view.manager.getSession("p")).toBeUndefined();
    expect(view.container.dataset.initialized).toBeUndefined();
  });

  it("a session that cannot start leaves the view unbound with a red line", async () => {
    const core = fakeCore({}, null);
    const view = bind(core);
    await vi.waitFor(() => expect(view.widget.screen).toBe(FAILED_NOTE));
    expect(view.container.dataset.initialized).toBeUndefined();
    view.type("ls\r");
    expect(core.client.ptyWrite).not.toHaveBeenCalled();
  });
});
