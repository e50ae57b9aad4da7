import * as React from "react";
import { SearchIcon } from "lucide-react";
import type { Service } from "@/client";
import { cn } from "../primitives/cn";
import { matchParts } from "./merged-logs";
import type { MergedFilter, MergedLine } from "./merged-logs";
import { useDebouncedValue } from "./use-debounced-value";
import { useMergedLogs } from "./use-merged-logs";

export interface AllServicesViewProps {
  projectId: string;
  services: readonly Service[];
}

/** A search is sent once the text has rested this long. */
const SEARCH_DELAY_MS = 200;
/** Within this many pixels of the top, the view reads the older page. */
const TOP_MARGIN_PX = 48;
/** Within this many pixels of the bottom, the view keeps up with new lines. */
const BOTTOM_MARGIN_PX = 24;

const nameOf = (service: Service) => service.displayName || service.name || service.id;

/**
 * The open project's services in one view: their stored and live lines in seq order, each after
 * its service's name. A chip per service shows or hides it; "stderr only" keeps error output;
 * the search (text or regular expression) reads the whole store and marks what it matched.
 * Each change asks the store again.
 */
export function AllServicesView({ projectId, services }: AllServicesViewProps) {
  const [hidden, setHidden] = React.useState<ReadonlySet<string>>(() => new Set());
  const [stderrOnly, setStderrOnly] = React.useState(false);
  const [searchText, setSearchText] = React.useState("");
  const [regex, setRegex] = React.useState(false);
  const grep = useDebouncedValue(searchText.trim(), SEARCH_DELAY_MS);
  const serviceIds = React.useMemo(
    () => services.map((service) => service.id).filter((id) => !hidden.has(id)),
    [services, hidden],
  );
  const filter = React.useMemo<MergedFilter>(
    () => ({ serviceIds, stderrOnly, grep, regex }),
    [serviceIds, stderrOnly, grep, regex],
  );
  const merged = useMergedLogs(projectId, filter);
  const names = React.useMemo(
    () => new Map(services.map((service) => [service.id, nameOf(service)])),
    [services],
  );

  const toggle = (id: string) =>
    setHidden((previous) => {
      const next = new Set(previous);
      if (!next.delete(id)) next.add(id);
      return next;
    });

  return (
    <div data-slot="all-services-view" className="flex h-full flex-col bg-[#020509]">
      <div className="flex flex-wrap items-center gap-1.5 border-b border-white/10 px-2 pb-2">
        {services.map((service) => {
          const shown = !hidden.has(service.id);
          return (
            <button
              key={service.id}
              type="button"
              data-slot="service-chip"
              data-service-id={service.id}
              aria-pressed={shown}
              onClick={() => toggle(service.id)}
              className={cn(
                "h-6 cursor-pointer rounded-full border px-2.5 text-[11px] outline-none focus-visible:ring-2 focus-visible:ring-white/40",
                shown
                  ? "border-sky-400/40 bg-sky-400/15 text-zinc-100"
                  : "border-white/10 bg-transparent text-zinc-500 line-through",
              )}
            >
              {nameOf(service)}
            </button>
          );
        })}
        <div className="ml-auto flex items-center gap-1.5">
          <div className="relative flex items-center">
            <SearchIcon className="pointer-events-none absolute left-2 size-3.5 text-zinc-500" />
            <input
              type="search"
              value={searchText}
              placeholder="Search stored output"
              aria-label="Search all services' output"
              onChange={(event) => setSearchText(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Escape") {
                  event.preventDefault();
                  setSearchText("");
                }
              }}
              className="h-6 w-48 rounded-md border border-white/10 bg-white/5 pr-2 pl-7 text-[11px] text-zinc-100 outline-none placeholder:text-zinc-500 focus:border-sky-400/60"
            />
          </div>
          <button
            type="button"
            aria-pressed={regex}
            aria-label="Regular expression"
            title="Regular expression"
            onClick={() => setRegex((value) => !value)}
            className={cn(
              "h-6 cursor-pointer rounded-md border px-1.5 font-mono text-[11px] outline-none focus-visible:ring-2 focus-visible:ring-white/40",
              regex
                ? "border-sky-400/40 bg-sky-400/15 text-zinc-100"
                : "border-white/10 text-zinc-400",
            )}
          >
            .*
          </button>
          {filter.grep !== "" && (
            <span
              data-slot="all-search-count"
              className={cn(
                "text-[11px] tabular-nums",
                merged.error === null ? "text-zinc-400" : "text-zinc-500",
              )}
            >
              {merged.error === null && !merged.loading
                ? `${merged.lines.length} of ${merged.total}`
                : ""}
            </span>
          )}
        </div>
        <label className="flex cursor-pointer items-center gap-1.5 text-[11px] text-zinc-400">
          <input
            type="checkbox"
            checked={stderrOnly}
            onChange={(event) => setStderrOnly(event.target.checked)}
            className="accent-sky-400"
          />
          stderr only
        </label>
      </div>
      <MergedList
        lines={merged.lines}
        names={names}
        loading={merged.loading}
        error={merged.error}
        filter={filter}
        onTop={merged.loadOlder}
      />
    </div>
  );
}

function MergedList(props: {
  lines: readonly MergedLine[];
  names: ReadonlyMap<string, string>;
  loading: boolean;
  error: string | null;
  filter: MergedFilter;
  onTop: () => void;
}) {
  const { lines, names, loading, error, filter, onTop } = props;
  const scroller = React.useRef<HTMLDivElement>(null);
  // Whether the view follows the newest line; scrolling up stops that, back to the bottom resumes.
  const following = React.useRef(true);
  const before = React.useRef({ first: -1, height: 0, top: 0 });
  const first = lines[0]?.seq ?? -1;

  React.useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const previous = before.current;
    if (following.current) {
      element.scrollTop = element.scrollHeight;
    } else if (previous.first !== -1 && first < previous.first) {
      // An older page went in above: the lines on screen stay where they were.
      element.scrollTop = previous.top + (element.scrollHeight - previous.height);
    }
    before.current = { first, height: element.scrollHeight, top: element.scrollTop };
  }, [lines, first]);

  const onScroll = () => {
    const element = scroller.current;
    if (!element) return;
    following.current =
      element.scrollHeight - element.scrollTop - element.clientHeight <= BOTTOM_MARGIN_PX;
    before.current = { first, height: element.scrollHeight, top: element.scrollTop };
    if (element.scrollTop <= TOP_MARGIN_PX) onTop();
  };

  const width = Math.max(0, ...Array.from(names.values(), (name) => name.length));
  return (
    <div
      ref={scroller}
      data-slot="all-logs-lines"
      onScroll={onScroll}
      className="min-h-0 flex-1 overflow-x-hidden overflow-y-auto px-2 pt-1 font-mono text-[12px] leading-[1.45] text-zinc-200"
    >
      {error !== null ? (
        <div data-slot="all-logs-note" className="text-zinc-500">
          {error}
        </div>
      ) : lines.length === 0 ? (
        <div data-slot="all-logs-note" className="text-zinc-500">
          {loading ? "Loading..." : filter.grep !== "" ? "No matches." : "No output yet."}
        </div>
      ) : (
        lines.map((line) => (
          <div
            key={line.seq}
            data-slot="all-logs-line"
            data-service-id={line.serviceId}
            data-stream={line.stream}
            className="break-all whitespace-pre-wrap"
          >
            <span
              data-slot="all-logs-service"
              className="mr-2 inline-block text-sky-300/80"
              style={{ minWidth: `${width}ch` }}
            >
              {names.get(line.serviceId) ?? line.serviceId}
            </span>
            <span
              data-slot="all-logs-text"
              className={cn(
                line.stream === "stderr" && "text-red-300",
                line.stream === "system" && "text-zinc-500",
              )}
            >
              {filter.grep === ""
                ? line.text
                : matchParts(line.text, filter).map((part, i) =>
                    part.match ? (
                      <mark key={i} className="rounded-sm bg-yellow-400 text-black">
                        {part.text}
                      </mark>
                    ) : (
                      part.text
                    ),
                  )}
            </span>
          </div>
        ))
      )}
    </div>
  );
}
