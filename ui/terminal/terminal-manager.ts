// The page's registry of its terminal sessions. A core session outlives the window that shows
// it; the record keeps its id (and a copy of what the page saw) so that opening the window again
// reattaches to the same shell instead of starting a new one. One instance for the whole page.

/** What the manager needs of a terminal widget: to end it when its record goes. */
export interface DisposableWidget {
  dispose(): void;
}

export interface TerminalSessionRecord {
  sessionId: string;
  /** The key the record was registered under, as passed. */
  directory: string;
  /** The output seen while a view showed the session, newest `MAX_BUFFER_SIZE` characters. */
  buffer: string;
  terminal: DisposableWidget | null;
  /** First registration, milliseconds since the epoch; kept across registrations. */
  createdAt: number;
}

/** Blank keys all name the same place: the home directory's "~". */
function keyOf(key: string): string {
  return key.trim() || "~";
}

export class TerminalManager {
  static readonly MAX_BUFFER_SIZE = 100_000;
  private static instance: TerminalManager | undefined;

  static getInstance(): TerminalManager {
    return (TerminalManager.instance ??= new TerminalManager());
  }

  private readonly sessions = new Map<string, TerminalSessionRecord>();

  constructor(private readonly now: () => number = Date.now) {}

  getSession(key: string): TerminalSessionRecord | undefined {
    return this.sessions.get(keyOf(key));
  }

  registerSession(
    key: string,
    sessionId: string,
    terminal?: DisposableWidget | null,
  ): TerminalSessionRecord {
    const existing = this.sessions.get(keyOf(key));
    const record: TerminalSessionRecord = {
      sessionId,
      directory: key,
      buffer: existing?.buffer ?? "",
      terminal: terminal ?? existing?.terminal ?? null,
      createdAt: existing?.createdAt ?? this.now(),
    };
    this.sessions.set(keyOf(key), record);
    return record;
  }

  setTerminal(key: string, terminal: DisposableWidget | null): void {
    const record = this.sessions.get(keyOf(key));
    if (record) record.terminal = terminal;
  }

  appendToBuffer(sessionId: string, text: string): void {
    const record = this.findById(sessionId)?.[1];
    if (!record) return;
    // Only the tail can survive; cutting the piece first keeps a flood from building a huge
    // string just to throw most of it away.
    const max = TerminalManager.MAX_BUFFER_SIZE;
    const piece = text.length > max ? text.slice(-max) : text;
    const joined = record.buffer + piece;
    record.buffer = joined.length > max ? joined.slice(-max) : joined;
  }

  getBuffer(key: string): string {
    return this.sessions.get(keyOf(key))?.buffer ?? "";
  }

  removeSession(key: string): void {
    const k = keyOf(key);
    const record = this.sessions.get(k);
    if (!record) return;
    disposeWidget(record.terminal);
    this.sessions.delete(k);
  }

  removeSessionById(sessionId: string): void {
    const found = this.findById(sessionId);
    if (!found) return;
    disposeWidget(found[1].terminal);
    this.sessions.delete(found[0]);
  }

  private findById(sessionId: string): [string, TerminalSessionRecord] | undefined {
    for (const entry of this.sessions) {
      if (entry[1].sessionId === sessionId) return entry;
    }
    return undefined;
  }
}

function disposeWidget(widget: DisposableWidget | null): void {
  if (!widget) return;
  try {
    widget.dispose();
  } catch (error) {
    console.error("[TerminalManager] Failed to dispose terminal:", error);
  }
}
