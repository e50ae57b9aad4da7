// Feeds a service's log list into a terminal: filled once, then only what is new, in one write
// per animation frame however many lines arrived, so a chatty service costs the page one
// terminal write per frame rather than one per line.

import type { LogCursor, LogEntry, LogList } from "@/state/log-entries";
import { entryText, greyLine } from "./log-text";

/** The part of a terminal the feed uses. */
export interface FeedTerminal {
  write(data: string): void;
  /** Empties the view and forgets any state the written text left (colours, modes). */
  reset(): void;
}

export interface FrameScheduler {
  request(callback: () => void): () => void;
}

/**
 * The next animation frame, or at the latest 250 ms later: a hidden page gets no frames, and
 * its reader must still move on, or it would keep every line since it stopped alive.
 */
export const animationFrames: FrameScheduler = {
  request(callback) {
    let done = false;
    const run = () => {
      if (done) return;
      done = true;
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      callback();
    };
    const frame = requestAnimationFrame(run);
    const timer = setTimeout(run, 250);
    return () => {
      done = true;
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  },
};

export const WAITING_NOTE = "Waiting for output...";
export const CLEARED_NOTE = "Terminal cleared.";

export class LogFeed {
  private list: LogList;
  /** Just after the last entry written, in the list's chain. */
  private cursor: LogCursor;
  /** Whether the view shows entries, rather than the waiting or cleared note. */
  private showsEntries: boolean;
  private cancelFrame: (() => void) | undefined;

  /** Fills the view with `list` (or the waiting note) at once. */
  constructor(
    private readonly terminal: FeedTerminal,
    list: LogList,
    private readonly frames: FrameScheduler = animationFrames,
  ) {
    this.list = list;
    this.cursor = list.end();
    this.showsEntries = list.length > 0;
    terminal.write(this.showsEntries ? joined(list) : greyLine(WAITING_NOTE));
  }

  /** Takes the newest version of the list; what is new is written on the next frame. */
  update(list: LogList): void {
    if (list === this.list) return;
    this.list = list;
    this.cancelFrame ??= this.frames.request(() => {
      this.cancelFrame = undefined;
      this.flush();
    });
  }

  /** Writes what is new now. */
  flush(): void {
    let fresh = this.list.readFrom(this.cursor);
    let restart = false;
    if (fresh === undefined) {
      // Another list took this one's place (it was cleared or reloaded): it is all new.
      fresh = this.list.toArray();
      restart = fresh.length > 0;
    }
    this.cursor = this.list.end();
    if (fresh.length === 0) return;
    if (restart || !this.showsEntries) this.terminal.reset();
    this.showsEntries = true;
    this.terminal.write(joined(fresh));
  }

  /** Empties the view down to the cleared note; entries after this point are written as new. */
  clear(): void {
    this.cursor = this.list.end();
    this.terminal.reset();
    this.terminal.write(greyLine(CLEARED_NOTE));
    this.showsEntries = false;
  }

  dispose(): void {
    this.cancelFrame?.();
    this.cancelFrame = undefined;
  }
}

function joined(entries: Iterable<LogEntry>): string {
  let text = "";
  for (const entry of entries) text += entryText(entry);
  return text;
}
