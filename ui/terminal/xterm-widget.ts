// The real terminal widget: xterm.js with the add-ons that fit the grid to its container and
// make web links clickable.

import { FitAddon } from "@xterm/addon-fit";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { openExternalLink } from "@/client/shell";
import type { TerminalSettings, TerminalWidget } from "./terminal-binding";
import { isLeaveChord } from "./leave-chord";
import { forgetTerminal, showTerminal } from "./page-hook";

export function createXtermWidget(settings: TerminalSettings): TerminalWidget {
  const terminal = new Terminal({
    theme: settings.theme,
    fontFamily: settings.fontFamily,
    fontSize: settings.fontSize,
    lineHeight: settings.lineHeight,
    cursorBlink: true,
    cursorStyle: "block",
    scrollback: 10_000,
    convertEol: true,
    allowProposedApi: true,
    // Links of OSC 8 sequences: in the desktop window window.open goes nowhere.
    linkHandler: { activate: (_event, uri) => openExternalLink(uri), allowNonHttpProtocols: false },
  });
  const fit = new FitAddon();
  terminal.loadAddon(fit);
  terminal.loadAddon(new WebLinksAddon((_event, uri) => openExternalLink(uri)));
  // The window's own chord is not sent to the shell; the key event goes on to the window.
  terminal.attachCustomKeyEventHandler((event) => !isLeaveChord(event));
  let disposed = false;
  return {
    get cols() {
      return terminal.cols;
    },
    get rows() {
      return terminal.rows;
    },
    open(container) {
      terminal.open(container);
      if (__KELDORA_TEST_HOOKS__) showTerminal(terminal);
    },
    fit() {
      // Measuring needs a laid-out container; until then the grid keeps its size.
      if (!disposed && terminal.element?.isConnected) fit.fit();
    },
    write(data, callback) {
      if (!disposed) terminal.write(data, callback);
    },
    onInput(listener) {
      return terminal.onData(listener);
    },
    focus() {
      if (!disposed) terminal.focus();
    },
    dispose() {
      if (disposed) return;
      disposed = true;
      if (__KELDORA_TEST_HOOKS__) forgetTerminal(terminal);
      terminal.dispose();
    },
  };
}
