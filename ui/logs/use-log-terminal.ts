import * as React from "react";
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import type { ISearchResultChangeEvent } from "@xterm/addon-search";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import "./log-panel.css";
import { openExternalLink } from "@/client/shell";
import { MAX_LOG_ENTRIES } from "@/state/log-entries";
import type { LogList } from "@/state/log-entries";
import { LogFeed } from "./log-feed";
import { showLogTerminal } from "./page-hook";
import { TERMINAL_FONT_FAMILY, TERMINAL_THEME } from "./terminal-theme";

export interface LogTerminal {
  terminal: Terminal;
  fit: FitAddon;
  search: SearchAddon;
  feed: LogFeed;
  serviceId: string;
}

/** How long the container gets to take its size before the terminal is made in it. */
const CREATE_DELAY_MS = 50;

/**
 * Rows the terminal keeps above its screen: room for the entries the list holds, twice over for
 * lines that wrap. Beyond that a chatty service would grow the page with every line it prints,
 * for text the list has long dropped (and a reopened panel would not show).
 */
const SCROLLBACK_ROWS = MAX_LOG_ENTRIES * 2;

function createTerminal(): Terminal {
  return new Terminal({
    fontFamily: TERMINAL_FONT_FAMILY,
    fontSize: 13,
    lineHeight: 1.4,
    cursorBlink: false,
    cursorStyle: "underline",
    disableStdin: true,
    scrollback: SCROLLBACK_ROWS,
    convertEol: true,
    theme: {
      ...TERMINAL_THEME,
      scrollbarSliderBackground: "rgba(255, 255, 255, 0.2)",
      scrollbarSliderHoverBackground: "rgba(255, 255, 255, 0.35)",
      scrollbarSliderActiveBackground: "rgba(255, 255, 255, 0.35)",
    },
    overviewRuler: { width: 10 },
    // The search add-on's match highlighting is built on decorations, a proposed API.
    allowProposedApi: true,
    // Links of OSC 8 sequences: in the desktop window window.open goes nowhere.
    linkHandler: { activate: (_event, uri) => openExternalLink(uri), allowNonHttpProtocols: false },
  });
}

/**
 * The panel's terminal for one service: made 50 ms after the service is shown (once its
 * container has a width), fitted and filled on the next frame, disposed when the service changes
 * or the panel closes. `logs` is read when filling; later changes go through `handle.feed`.
 */
export function useLogTerminal(
  container: React.RefObject<HTMLDivElement | null>,
  serviceId: string,
  logs: LogList,
  onSearchResults: (results: ISearchResultChangeEvent) => void,
) {
  const [handle, setHandle] = React.useState<LogTerminal | null>(null);
  const latest = React.useRef({ logs, onSearchResults });
  React.useLayoutEffect(() => {
    latest.current = { logs, onSearchResults };
  });

  React.useEffect(() => {
    let terminal: Terminal | undefined;
    let made: LogTerminal | undefined;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let frame = 0;

    const create = () => {
      const element = container.current;
      // A container without a width (not laid out yet) would give a terminal of no columns.
      if (!element || element.clientWidth === 0) {
        timer = setTimeout(create, CREATE_DELAY_MS);
        return;
      }
      const term = createTerminal();
      terminal = term;
      const fit = new FitAddon();
      const search = new SearchAddon();
      term.loadAddon(fit);
      term.loadAddon(search);
      term.loadAddon(new WebLinksAddon((_event, uri) => openExternalLink(uri)));
      search.onDidChangeResults((results) => latest.current.onSearchResults(results));
      term.open(element);
      frame = requestAnimationFrame(() => {
        fit.fit();
        made = {
          terminal: term,
          fit,
          search,
          serviceId,
          feed: new LogFeed(term, latest.current.logs),
        };
        if (__KELDORA_TEST_HOOKS__) showLogTerminal(term);
        setHandle(made);
      });
    };
    timer = setTimeout(create, CREATE_DELAY_MS);

    return () => {
      clearTimeout(timer);
      cancelAnimationFrame(frame);
      made?.feed.dispose();
      if (__KELDORA_TEST_HOOKS__ && terminal) showLogTerminal(null);
      terminal?.dispose();
      setHandle(null);
    };
  }, [container, serviceId]);

  return handle;
}
