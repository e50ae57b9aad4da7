// A service's log entries as an immutable list that keeps only its newest entries, with O(1)
// work per appended entry whatever the cap.
//
// The entries live in a forward chain of fixed-size chunks shared by every version of the
// list. A version is a window onto the chain: its first chunk and offset, its last chunk and how
// many of that chunk's entries it sees. Appending fills the last chunk past the old window's end
// (older versions do not see it) and links a new chunk when it is full; the cap only moves the
// window's start forward. Readers that remember a place in the chain (`LogCursor`) read on from
// it, so they see every entry appended since, even the ones the cap has already dropped.

import type { LogEntry } from "./log-entries";

const CHUNK_SIZE = 256;

interface Chunk {
  readonly entries: LogEntry[];
  next: Chunk | null;
}

/**
 * Identity of one chain; a cleared or reloaded list starts a new one. It holds no chunk, so
 * chunks before every live window and cursor are garbage.
 */
type Chain = object;

/** A place in a list's chain: just after the last entry a reader has taken. */
export interface LogCursor {
  readonly chain: Chain;
  readonly chunk: Chunk;
  readonly offset: number;
}

export class LogList implements Iterable<LogEntry> {
  private constructor(
    private readonly chain: Chain,
    private readonly head: Chunk,
    private readonly headOffset: number,
    private readonly tail: Chunk,
    private readonly tailLength: number,
    readonly length: number,
  ) {}

  /** An empty list on a chain of its own. */
  static empty(): LogList {
    const chunk: Chunk = { entries: [], next: null };
    return new LogList({}, chunk, 0, chunk, 0, 0);
  }

  /** All of `entries`, uncapped (a project's stored lines are loaded whole). */
  static from(entries: readonly LogEntry[]): LogList {
    return LogList.empty().append(entries, Number.POSITIVE_INFINITY);
  }

  /** A new version with `entries` added at the end, keeping at most `cap` entries. */
  append(entries: readonly LogEntry[], cap: number): LogList {
    if (entries.length === 0) return this;
    // Someone appended to this version already: its chain has moved on, so branch off a copy
    // (never happens with one owner appending to its latest version).
    if (this.tailLength !== this.tail.entries.length) {
      return LogList.from(this.toArray()).append(entries, cap);
    }
    let tail = this.tail;
    for (const entry of entries) {
      if (tail.entries.length === CHUNK_SIZE) {
        const chunk: Chunk = { entries: [], next: null };
        tail.next = chunk;
        tail = chunk;
      }
      tail.entries.push(entry);
    }
    const total = this.length + entries.length;
    const keep = Math.min(total, Math.max(0, cap));
    let head = this.head;
    let headOffset = this.headOffset + (total - keep);
    while (headOffset >= head.entries.length && head.next) {
      headOffset -= head.entries.length;
      head = head.next;
    }
    return new LogList(this.chain, head, headOffset, tail, tail.entries.length, keep);
  }

  /** The place just after this version's last entry. */
  end(): LogCursor {
    return { chain: this.chain, chunk: this.tail, offset: this.tailLength };
  }

  /** The place before this version's first entry. */
  start(): LogCursor {
    return { chain: this.chain, chunk: this.head, offset: this.headOffset };
  }

  /**
   * Every entry from `cursor` to the end of this version, in order, including entries the cap
   * has dropped from this version since the cursor was taken; undefined when the cursor belongs
   * to another chain (the list was cleared or replaced), or points past this version's end.
   */
  readFrom(cursor: LogCursor): LogEntry[] | undefined {
    if (cursor.chain !== this.chain) return undefined;
    const out: LogEntry[] = [];
    let chunk: Chunk | null = cursor.chunk;
    let offset = cursor.offset;
    while (chunk) {
      const stop = chunk === this.tail ? this.tailLength : chunk.entries.length;
      if (offset > stop) return undefined;
      for (let i = offset; i < stop; i++) out.push(chunk.entries[i]!);
      if (chunk === this.tail) return out;
      chunk = chunk.next;
      offset = 0;
    }
    // The cursor lies beyond this version's end on the same chain.
    return undefined;
  }

  at(index: number): LogEntry | undefined {
    const i = index < 0 ? this.length + index : index;
    if (i < 0 || i >= this.length) return undefined;
    let chunk: Chunk = this.head;
    let offset = this.headOffset + i;
    while (offset >= chunk.entries.length) {
      offset -= chunk.entries.length;
      chunk = chunk.next!;
    }
    return chunk.entries[offset];
  }

  *[Symbol.iterator](): Iterator<LogEntry> {
    let remaining = this.length;
    let chunk: Chunk | null = this.head;
    let offset = this.headOffset;
    while (chunk && remaining > 0) {
      const stop = chunk === this.tail ? this.tailLength : chunk.entries.length;
      for (let i = offset; i < stop && remaining > 0; i++, remaining--) yield chunk.entries[i]!;
      chunk = chunk === this.tail ? null : chunk.next;
      offset = 0;
    }
  }

  toArray(): LogEntry[] {
    return [...this];
  }

  map<T>(fn: (entry: LogEntry, index: number) => T): T[] {
    return this.toArray().map(fn);
  }
}
