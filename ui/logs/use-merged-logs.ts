import * as React from "react";
import { client, errorCode, failureText } from "@/client";
import { appStore } from "@/state";
import type { LogCursor, LogEntry } from "@/state/log-entries";
import {
  appendMerged,
  lineMatcher,
  liveMergedLines,
  MAX_MERGED_LINES,
  prependMerged,
  storedMergedLine,
} from "./merged-logs";
import type { MergedFilter, MergedLines } from "./merged-logs";

/** Lines read per query, first page and every older one. */
const PAGE_LINES = 1000;

export interface MergedLogs extends MergedLines {
  /** The first page has not come yet. */
  loading: boolean;
  /** Why the store refused the query (a search pattern it cannot use), in its words. */
  error: string | null;
  /** Reads the page before the first line, when there is one and no read is out. */
  loadOlder(): void;
}

/** The store's query for a page of `filter`'s lines in `projectId`, newest first. */
function storedQuery(projectId: string, filter: MergedFilter) {
  return {
    projectId,
    serviceIds: [...filter.serviceIds],
    limit: PAGE_LINES,
    ...(filter.stderrOnly && { stderrOnly: true }),
    ...(filter.grep !== "" && { grep: filter.grep, regex: filter.regex }),
  };
}

const EMPTY: MergedLines = { lines: [], more: false, total: 0 };

/**
 * The open project's stored lines through `filter`, newest page first, followed live: entries
 * the state receives after the query was sent join once they are past the answer's newest seq,
 * so a line is shown once whether it came in the answer, live, or both.
 */
export function useMergedLogs(projectId: string, filter: MergedFilter): MergedLogs {
  const key = JSON.stringify([projectId, filter]);
  // The state names the query it belongs to: in the render where the filter has just changed,
  // before the effect below starts the new query, the old answer is not shown as the new one's.
  const [state, setState] = React.useState<{
    key: string;
    lines: MergedLines;
    loading: boolean;
    error: string | null;
  }>({ key, lines: EMPTY, loading: true, error: null });
  const current = React.useRef(EMPTY);
  const olderOut = React.useRef(false);
  // Which query the older pages belong to: a new filter drops the answers of the old one.
  const generation = React.useRef(0);

  React.useEffect(() => {
    const query = JSON.parse(key) as [string, MergedFilter];
    const [project, wanted] = query;
    const ticket = ++generation.current;
    olderOut.current = false;
    current.current = EMPTY;
    setState({ key, lines: EMPTY, loading: true, error: null });
    const matches = lineMatcher(wanted);

    // Where each shown service's list stood when the query was sent.
    const cursors = new Map<string, LogCursor | undefined>();
    const logs = appStore.getState().logsByService;
    for (const id of wanted.serviceIds) cursors.set(id, logs[id]?.end());
    const readLive = (): LogEntry[] => {
      const lists = appStore.getState().logsByService;
      const fresh: LogEntry[] = [];
      for (const id of wanted.serviceIds) {
        const list = lists[id];
        if (!list) continue;
        const cursor = cursors.get(id);
        // A list replaced meanwhile (stored lines loaded, a clear) is read whole: seqs sort it out.
        fresh.push(...((cursor && list.readFrom(cursor)) ?? list.toArray()));
        cursors.set(id, list.end());
      }
      return fresh;
    };
    let answered = false;
    let waiting: LogEntry[] = [];
    const take = (entries: LogEntry[]) => {
      if (!matches || entries.length === 0) return;
      const next = appendMerged(
        current.current,
        liveMergedLines(current.current, entries, wanted, matches),
      );
      if (next === current.current) return;
      current.current = next;
      setState((previous) => ({ ...previous, lines: next }));
    };
    const unsubscribe = appStore.subscribe((now, before) => {
      if (now.logsByService === before.logsByService) return;
      const fresh = readLive();
      if (answered) take(fresh);
      else waiting.push(...fresh);
    });

    client.queryLogs(storedQuery(project, wanted)).then(
      (page) => {
        if (ticket !== generation.current) return;
        answered = true;
        current.current = {
          lines: page.lines.map(storedMergedLine),
          more: page.more,
          total: page.total,
        };
        setState({ key, lines: current.current, loading: false, error: null });
        const held = waiting;
        waiting = [];
        take(held);
      },
      (error: unknown) => {
        if (ticket !== generation.current) return;
        if (errorCode(error) !== "invalid-pattern") {
          console.error("[Keldora][Logs] Failed to read stored logs", error);
        }
        setState({
          key,
          lines: EMPTY,
          loading: false,
          error: failureText(error, "The stored lines could not be read."),
        });
      },
    );
    return () => {
      generation.current++;
      unsubscribe();
    };
  }, [key]);

  const loadOlder = React.useCallback(() => {
    const shown = current.current;
    const first = shown.lines[0];
    // A full view reads no further back: the filters and the search narrow what it holds.
    if (!shown.more || !first || olderOut.current) return;
    if (shown.lines.length >= MAX_MERGED_LINES) return;
    const [project, wanted] = JSON.parse(key) as [string, MergedFilter];
    const ticket = generation.current;
    olderOut.current = true;
    client
      .queryLogs({ ...storedQuery(project, wanted), beforeSeq: first.seq })
      .then(
        (page) => {
          if (ticket !== generation.current) return;
          current.current = prependMerged(
            current.current,
            page.lines.map(storedMergedLine),
            page.more,
          );
          setState((previous) => ({ ...previous, lines: current.current }));
        },
        (error: unknown) => {
          if (ticket === generation.current) {
            console.error("[Keldora][Logs] Failed to read older stored logs", error);
          }
        },
      )
      .finally(() => {
        if (ticket === generation.current) olderOut.current = false;
      });
  }, [key]);

  if (state.key !== key) return { ...EMPTY, loading: true, error: null, loadOlder };
  return { ...state.lines, loading: state.loading, error: state.error, loadOlder };
}
