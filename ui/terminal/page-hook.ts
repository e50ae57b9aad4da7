// A small handle on the terminal window for browser tests, on `window.__KELDORA_TERMINAL__`:
// the text its terminal holds (scroll-back included, wrapped rows joined into their lines), its
// grid size, and typing into it from a script where no real keyboard is at hand (the desktop
// window's test). The text of the last terminal is kept after it goes, so the note a session
// ends with can still be read once the window has closed.

import type { Terminal } from "@xterm/xterm";

export interface TerminalPageHook {
  /** The shown terminal's lines, or the last one's once it is gone; [] before any. */
  lines(): string[];
  /** The shown terminal's grid, or null. */
  size(): { cols: number; rows: number } | null;
  /** Sends `text` as if typed; false when no terminal is shown. */
  type(text: string): boolean;
}

declare global {
  interface Window {
    __KELDORA_TERMINAL__?: TerminalPageHook;
  }
}

let shown: Terminal | null = null;
let lastLines: string[] = [];

function linesOf(terminal: Terminal): string[] {
  const buffer = terminal.buffer.active;
  const lines: string[] = [];
  for (let i = 0; i < buffer.length; i++) {
    const line = buffer.getLine(i);
    if (!line) continue;
    const text = line.translateToString(true);
    if (line.isWrapped && lines.length > 0) lines[lines.length - 1] += text;
    else lines.push(text);
  }
  while (lines.length > 0 && lines.at(-1) === "") lines.pop();
  return lines;
}

export function showTerminal(terminal: Terminal): void {
  shown = terminal;
  install();
}

export function forgetTerminal(terminal: Terminal): void {
  if (shown !== terminal) return;
  lastLines = linesOf(terminal);
  shown = null;
}

function install(): void {
  if (typeof window === "undefined" || window.__KELDORA_TERMINAL__) return;
  window.__KELDORA_TERMINAL__ = {
    lines: () => (shown ? linesOf(shown) : lastLines),
    size: () => (shown ? { cols: shown.cols, rows: shown.rows } : null),
    type(text) {
      if (!shown) return false;
      shown.input(text, true);
      return true;
    },
  };
}
