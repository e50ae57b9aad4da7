import type { ITheme } from "@xterm/xterm";

/** The dark palette of every terminal view of the page (the log panel and the terminal windows). */
export const TERMINAL_THEME: Readonly<ITheme> = {
  background: "#020509",
  foreground: "#e4e4e7",
  cursor: "#e4e4e7",
  cursorAccent: "#020509",
  selectionBackground: "#3f3f46",
  selectionForeground: "#fafafa",
  black: "#18181b",
  brightBlack: "#52525b",
  red: "#ef4444",
  brightRed: "#f87171",
  green: "#22c55e",
  brightGreen: "#4ade80",
  yellow: "#eab308",
  brightYellow: "#facc15",
  blue: "#3b82f6",
  brightBlue: "#60a5fa",
  magenta: "#a855f7",
  brightMagenta: "#c084fc",
  cyan: "#06b6d4",
  brightCyan: "#22d3ee",
  white: "#e4e4e7",
  brightWhite: "#fafafa",
};

export const TERMINAL_FONT_FAMILY =
  "'JetBrains Mono', 'Fira Code', 'SF Mono', Menlo, Monaco, 'Courier New', monospace";
