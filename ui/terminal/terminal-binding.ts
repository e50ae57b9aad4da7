// Binds one terminal widget to one core session: reattach to a session the core still has
// (repainted from its history) or start a new one, then carry keystrokes, output, size changes
// and the shell's end between the two. No React here: the view calls `bindTerminal` from an
// effect and the returned function from its cleanup.

import type { ITheme } from "@xterm/xterm";
import type { Disposer, PtyEventHandlers, PtyOutputPayload, PtySpawnOptions } from "@/client/types";
import { animationFrames, type FrameScheduler } from "../logs/log-feed";
import { OutputPump, type PumpTerminal } from "./output-pump";
import type { DisposableWidget, TerminalManager } from "./terminal-manager";

export interface TerminalSettings {
  directory?: string;
  theme: ITheme;
  fontFamily: string;
  fontSize: number;
  lineHeight: number;
  readOnly: boolean;
  persistent: boolean;
  sessionKey: string;
  existingSessionId?: string;
  onReady?: (sessionId: string) => void;
  onExit?: (exitCode: number | null) => void;
  onData?: (data: string) => void;
}

/** The terminal emulator as the binding uses it; `createXtermWidget` makes the real one. */
export interface TerminalWidget extends PumpTerminal, DisposableWidget {
  readonly cols: number;
  readonly rows: number;
  open(container: HTMLElement): void;
  /** Sizes the character grid to the container. */
  fit(): void;
  onInput(listener: (data: string) => void): { dispose(): void };
  focus(): void;
}

/** The core's terminal commands, as the page's client offers them. */
export interface PtyClient {
  ptySpawn(options?: PtySpawnOptions): Promise<{ sessionId: string } | undefined>;
  ptyWrite(sessionId: string, data: string): Promise<boolean>;
  ptyResize(sessionId: string, cols: number, rows: number): Promise<boolean>;
  ptyClose(sessionId: string): Promise<boolean>;
  ptyGetBuffer(sessionId: string): Promise<{ buffer: string; end?: number } | undefined>;
  ptyHasSession(sessionId: string): Promise<boolean>;
  subscribePtyEvents(handlers: PtyEventHandlers): Promise<Disposer>;
}

export interface BindingDeps {
  client: PtyClient;
  manager: TerminalManager;
  createWidget(settings: TerminalSettings): TerminalWidget;
  observeSize?(element: HTMLElement, onChange: () => void): () => void;
  frames?: FrameScheduler;
}

/** Output events held while the binding waits for its session. */
const HELD_LIMIT = 10_000;

export const EXIT_NOTE = "\r\n\x1b[90m[Process exited]\x1b[0m\r\n";
export const FAILED_NOTE = "\x1b[31mFailed to initialize terminal session\x1b[0m\r\n";

function observeWithResizeObserver(element: HTMLElement, onChange: () => void): () => void {
  const observer = new ResizeObserver(() => onChange());
  observer.observe(element);
  return () => observer.disconnect();
}

/** Binds a new widget in `container`; returns the release. */
export function bindTerminal(
  container: HTMLElement,
  settings: TerminalSettings,
  deps: BindingDeps,
): () => void {
  const { client, manager } = deps;
  const frames = deps.frames ?? animationFrames;
  const widget = deps.createWidget(settings);
  widget.open(container);
  widget.fit();

  let released = false;
  let boundId: string | null = null;
  // Output and replies travel apart, so output can arrive on either side of the reply that
  // names or repaints its session. Until the binding knows its session, what arrives is held;
  // once bound, output that starts before the repainted history's end is already on screen.
  let held: PtyOutputPayload[] | null = [];
  let shownUpTo = 0;
  let sentSize = "";
  // The shell's end: seen, its note written (later output is dropped), the record let go.
  let exit: { code: number | null; noted: boolean; finished: boolean } | null = null;
  let input: { dispose(): void } | undefined;
  let disposeEvents: Disposer | undefined;

  const pump = new OutputPump(
    widget,
    (text) => {
      if (settings.persistent && boundId !== null) manager.appendToBuffer(boundId, text);
    },
    frames,
  );

  const sendSize = () => {
    if (boundId === null || widget.cols <= 0 || widget.rows <= 0) return;
    const size = `${widget.cols}x${widget.rows}`;
    // A resize the shell already has would only make it redraw its prompt.
    if (size === sentSize) return;
    sentSize = size;
    void client.ptyResize(boundId, widget.cols, widget.rows);
  };
  const stopObserving = (deps.observeSize ?? observeWithResizeObserver)(container, () => {
    widget.fit();
    sendSize();
  });
  // A click anywhere in the view, padding included, types into it.
  const focus = () => widget.focus();
  container.addEventListener("click", focus);

  const finishExit = () => {
    if (!exit || exit.finished || boundId === null) return;
    exit.finished = true;
    manager.removeSessionById(boundId);
    settings.onExit?.(exit.code);
  };

  const subscribed = client
    .subscribePtyEvents({
      onOutput(payload) {
        if (released || exit?.noted) return;
        if (held) {
          // Bounded: a shell comes up in a moment; a page with other busy terminals open
          // meanwhile must not pile their output up here.
          if (held.length < HELD_LIMIT) held.push(payload);
          return;
        }
        show(payload);
      },
      onExit(payload) {
        if (released || exit || payload.sessionId !== boundId) return;
        exit = { code: payload.exitCode, noted: false, finished: false };
        // The end of a session travels ahead of its output: the last lines a shell printed
        // (its "logout") can come in the same delivery, after this. Let them in first.
        const ending = exit;
        frames.request(() => {
          if (released) return;
          ending.noted = true;
          pump.writeNow(EXIT_NOTE, finishExit);
        });
      },
    })
    .then((dispose) => {
      if (released) dispose();
      else disposeEvents = dispose;
    });

  function show(payload: PtyOutputPayload) {
    if (payload.sessionId !== boundId) return;
    if (payload.offset !== undefined && payload.offset < shownUpTo) return;
    pump.push(payload.data);
    settings.onData?.(payload.data);
  }

  const bind = (sessionId: string) => {
    boundId = sessionId;
    const waiting = held ?? [];
    held = null;
    for (const payload of waiting) show(payload);
    container.setAttribute("data-initialized", "true");
    container.setAttribute("data-session-id", sessionId);
    container.setAttribute(
      "data-attach",
      sessionId === settings.existingSessionId ? "reattach" : "new",
    );
    settings.onReady?.(sessionId);
    sendSize();
    if (!settings.readOnly) {
      input = widget.onInput((data) => void client.ptyWrite(sessionId, data));
      widget.focus();
    }
  };

  const findSession = async (): Promise<string | null> => {
    const existing = settings.existingSessionId;
    if (existing && (await client.ptyHasSession(existing))) {
      if (released) return null;
      const reply = await client.ptyGetBuffer(existing);
      if (released) return null;
      const history = reply?.buffer ?? "";
      if (history !== "" && reply?.end !== undefined) shownUpTo = reply.end;
      // A repaint, not new output: it goes straight to the widget, not into the page's copy.
      const repaint = history !== "" ? history : manager.getBuffer(settings.sessionKey);
      if (repaint !== "") widget.write(repaint);
      if (settings.persistent) manager.registerSession(settings.sessionKey, existing, widget);
      return existing;
    }
    const spawned = await client.ptySpawn({
      directory: settings.directory,
      cols: widget.cols,
      rows: widget.rows,
    });
    if (!spawned) return null;
    if (released) {
      // Gone before the shell came up: nothing on the page knows of this session (a newer
      // view may have started its own for the same key), so it would run on unseen.
      void client.ptyClose(spawned.sessionId);
      return null;
    }
    if (settings.persistent) {
      manager.registerSession(settings.sessionKey, spawned.sessionId, widget);
    }
    return spawned.sessionId;
  };

  void subscribed
    .then(() => (released ? null : findSession()))
    .then((sessionId) => {
      if (released) return;
      if (sessionId === null) {
        held = null;
        widget.write(FAILED_NOTE);
      } else bind(sessionId);
    });

  return () => {
    if (released) return;
    released = true;
    stopObserving();
    container.removeEventListener("click", focus);
    if (exit && !exit.finished) finishExit();
    pump.dispose();
    if (boundId !== null && !settings.persistent) {
      void client.ptyClose(boundId);
      manager.removeSessionById(boundId);
    }
    if (settings.persistent && settings.sessionKey.trim() !== "") {
      manager.setTerminal(settings.sessionKey, null);
    }
    boundId = null;
    input?.dispose();
    disposeEvents?.();
    try {
      widget.dispose();
    } catch (error) {
      console.error("[Keldora][Terminal] Failed to dispose terminal", error);
    }
    container.removeAttribute("data-initialized");
    container.removeAttribute("data-session-id");
    container.removeAttribute("data-attach");
  };
}
