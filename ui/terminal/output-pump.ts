// Carries a session's output into its terminal widget. The core sends a read of at most 4 KiB
// per event, so a `cat` of a big file is thousands of events: they are gathered and written once
// per animation frame, and never while the widget is still parsing the previous batch. A batch
// goes in pieces, because the widget parses one write in one go and only yields between writes:
// a single write of megabytes would hold the page for as long as it takes to parse.

import { animationFrames, type FrameScheduler } from "../logs/log-feed";

/** The part of a terminal widget the pump uses. */
export interface PumpTerminal {
  write(data: string, callback?: () => void): void;
}

/** Small enough that the widget yields to the page between pieces (it parses ~12 ms at a time). */
export const WRITE_PIECE = 16 * 1024;

/**
 * How far the widget may fall behind. The page takes output faster than the widget parses it,
 * and nothing here can slow the program down, so a `yes` would otherwise grow the queue until
 * the page runs out of memory. Past the bound only the newest part is kept: more lines than
 * the scroll-back holds, so what goes would have scrolled out of reach anyway.
 */
export const MAX_PENDING = 8 * 1024 * 1024;
export const KEPT_WHEN_BEHIND = 2 * 1024 * 1024;
export const SKIPPED_NOTE =
  "\r\n\x1b[90m… earlier output skipped: the screen fell behind\x1b[0m\r\n";

export class OutputPump {
  private pending: string[] = [];
  private pendingSize = 0;
  private writing = false;
  private cancelFrame: (() => void) | undefined;
  private disposed = false;

  /** `onBatch` sees every text written (or, at dispose, left unwritten), once, in order. */
  constructor(
    private readonly terminal: PumpTerminal,
    private readonly onBatch: (text: string) => void = () => {},
    private readonly frames: FrameScheduler = animationFrames,
  ) {}

  push(text: string): void {
    if (this.disposed || text === "") return;
    this.pending.push(text);
    this.pendingSize += text.length;
    if (this.pendingSize > MAX_PENDING) this.skipOldest();
    this.schedule();
  }

  /**
   * Writes what is pending and then `text` at once; `done` runs once the widget has parsed all
   * of it (it is never called if the widget goes first).
   */
  writeNow(text: string, done?: () => void): void {
    if (this.disposed) return;
    this.cancelFrame?.();
    this.cancelFrame = undefined;
    this.pending.push(text);
    this.flush(done);
  }

  /** Stops writing; what was not written yet still reaches `onBatch`. */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.cancelFrame?.();
    this.cancelFrame = undefined;
    const rest = this.take();
    if (rest !== "") this.onBatch(rest);
  }

  private schedule(): void {
    if (this.cancelFrame || this.writing) return;
    this.cancelFrame = this.frames.request(() => {
      this.cancelFrame = undefined;
      this.flush();
    });
  }

  private take(): string {
    const text = this.pending.length === 1 ? this.pending[0] : this.pending.join("");
    this.pending = [];
    this.pendingSize = 0;
    return text;
  }

  /** Keeps the newest lines, from a line's start, so the first kept line is whole. */
  private skipOldest(): void {
    const text = this.take();
    let start = text.length - KEPT_WHEN_BEHIND;
    const lineStart = text.indexOf("\n", start);
    if (lineStart >= 0) start = lineStart + 1;
    const kept = SKIPPED_NOTE + text.slice(start);
    this.pending = [kept];
    this.pendingSize = kept.length;
  }

  private flush(done?: () => void): void {
    const text = this.take();
    if (text === "") {
      done?.();
      return;
    }
    this.onBatch(text);
    this.writing = true;
    const finished = () => {
      this.writing = false;
      done?.();
      if (!this.disposed && this.pending.length > 0) this.schedule();
    };
    let start = 0;
    while (text.length - start > WRITE_PIECE) {
      let end = start + WRITE_PIECE;
      // Never split a surrogate pair across two writes.
      const code = text.charCodeAt(end - 1);
      if (code >= 0xd800 && code <= 0xdbff) end--;
      this.terminal.write(text.slice(start, end));
      start = end;
    }
    this.terminal.write(start === 0 ? text : text.slice(start), finished);
  }
}
