import * as React from "react";
import type { ISearchResultChangeEvent } from "@xterm/addon-search";
import {
  ChevronDownIcon,
  ChevronUpIcon,
  CopyIcon,
  EraserIcon,
  Maximize2Icon,
  Minimize2Icon,
  SearchIcon,
  XIcon,
} from "lucide-react";
import type { Service } from "@/client";
import type { LogList } from "@/state/log-entries";
import { cn } from "../primitives/cn";
import { toast } from "../primitives/toaster";
import { Tooltip, TooltipContent, TooltipTrigger } from "../primitives/tooltip";
import { AllServicesView } from "./all-services-view";
import { copyText } from "./log-text";
import { maximizedHeight } from "./panel-size";
import { useLogTerminal } from "./use-log-terminal";
import { usePanelResize } from "./use-panel-resize";
import { useWindowHeight } from "./use-window-height";

export interface ServiceLogsPanelProps {
  open: boolean;
  /** The open project and its services, for the "All services" view. */
  projectId: string | null;
  services: readonly Service[];
  service: Service | null;
  logs: LogList;
  onClose: () => void;
  onClearLogs: () => void;
}

const SEARCH_DECORATIONS = {
  matchBackground: "#facc15",
  matchBorder: "#facc15",
  matchOverviewRuler: "#facc15",
  activeMatchBackground: "#f97316",
  activeMatchBorder: "#f97316",
  activeMatchColorOverviewRuler: "#f97316",
};

/** Re-fits this long after the height or the maximised state changed (transitions settle). */
const REFIT_DELAY_MS = 50;

/** The selected service's output, docked at the bottom of the canvas area. */
export function ServiceLogsPanel(props: ServiceLogsPanelProps) {
  if (!props.open || !props.service) return null;
  return <OpenPanel {...props} service={props.service} />;
}

type PanelView = "service" | "all";

function OpenPanel({
  projectId,
  services,
  service,
  logs,
  onClose,
  onClearLogs,
}: ServiceLogsPanelProps & { service: Service }) {
  const container = React.useRef<HTMLDivElement>(null);
  const searchField = React.useRef<HTMLInputElement>(null);
  const [isMaximized, setMaximized] = React.useState(false);
  const [view, setView] = React.useState<PanelView>("service");
  const showsAll = view === "all" && projectId !== null;
  const [searchText, setSearchText] = React.useState("");
  const [searchResults, setSearchResults] = React.useState<ISearchResultChangeEvent | null>(null);
  const windowHeight = useWindowHeight();
  const { height, isDragging, handleProps } = usePanelResize(() => setMaximized(false));
  const handle = useLogTerminal(container, service.id, logs, setSearchResults);
  const ready = handle !== null;

  // A new service starts with an empty search.
  const [searchedService, setSearchedService] = React.useState(service.id);
  if (searchedService !== service.id) {
    setSearchedService(service.id);
    setSearchText("");
    setSearchResults(null);
  }

  React.useEffect(() => {
    handle?.feed.update(logs);
  }, [handle, logs]);

  const term = searchText.trim();
  React.useEffect(() => {
    if (!handle) return;
    if (term === "") {
      handle.search.clearDecorations();
      setSearchResults(null);
      return;
    }
    handle.search.findNext(term, { incremental: true, decorations: SEARCH_DECORATIONS });
  }, [handle, term]);

  const bodyHeight = isMaximized ? maximizedHeight(windowHeight, remInPx()) : height;

  React.useEffect(() => {
    if (!handle) return;
    const timer = setTimeout(() => handle.fit.fit(), REFIT_DELAY_MS);
    return () => clearTimeout(timer);
  }, [handle, bodyHeight]);

  React.useEffect(() => {
    const element = container.current;
    if (!handle || !element) return;
    let frame = 0;
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => handle.fit.fit());
    });
    observer.observe(element);
    return () => {
      observer.disconnect();
      cancelAnimationFrame(frame);
    };
  }, [handle]);

  const findNext = () => {
    if (handle && term) handle.search.findNext(term, { decorations: SEARCH_DECORATIONS });
  };
  const findPrevious = () => {
    if (handle && term) handle.search.findPrevious(term, { decorations: SEARCH_DECORATIONS });
  };

  const clear = () => {
    handle?.feed.clear();
    onClearLogs();
  };

  const copy = async () => {
    if (!navigator.clipboard?.writeText) {
      toast.error("Clipboard unavailable in this environment");
      return;
    }
    try {
      await navigator.clipboard.writeText(copyText(logs));
      toast.success("Logs copied to clipboard");
    } catch (error) {
      console.error("[Keldora][Logs] Failed to copy logs", error);
      toast.error("Clipboard unavailable in this environment");
    }
  };

  const name = service.displayName || service.name || service.id;

  return (
    <section
      data-slot="service-logs-panel"
      data-service-id={service.id}
      data-ready={ready}
      aria-label={`Logs of ${name}`}
      className="fixed right-4 bottom-4 left-[240px] z-30 flex flex-col overflow-hidden rounded-2xl border border-white/10 bg-[#04080f] text-zinc-100 shadow-2xl shadow-black/60"
    >
      {!isMaximized && (
        <div
          role="separator"
          aria-orientation="horizontal"
          aria-label="Resize terminal"
          data-slot="resize-handle"
          {...handleProps}
          className={cn(
            "absolute top-1 left-1/2 z-10 h-1.5 w-32 -translate-x-1/2 cursor-row-resize touch-none rounded-full transition-colors outline-none focus-visible:ring-2 focus-visible:ring-sky-400",
            isDragging ? "bg-sky-400/80" : "bg-white/15 hover:bg-white/30",
          )}
        />
      )}
      <header className="flex items-center gap-3 border-b border-white/10 px-4 pt-3.5 pb-2.5">
        <div className="flex items-center gap-1.5">
          <WindowButton label="Close" color="bg-[#ff5f56]" onClick={onClose} />
          <WindowButton label="Clear" color="bg-[#ffbd2e]" onClick={clear} />
          <WindowButton
            label="Maximize"
            color="bg-[#27c93f]"
            onClick={() => setMaximized((value) => !value)}
          />
        </div>
        <div className="min-w-0 leading-tight">
          <div className="text-[10px] font-semibold tracking-widest text-zinc-500 uppercase">
            Terminal
          </div>
          <div data-slot="logs-service-name" className="truncate text-sm font-medium text-zinc-100">
            {name}
          </div>
        </div>
        <div role="tablist" aria-label="Log views" className="flex items-center gap-1 pl-2">
          <ViewTab selected={view === "service"} onSelect={() => setView("service")}>
            {name}
          </ViewTab>
          <ViewTab selected={view === "all"} onSelect={() => setView("all")}>
            All services
          </ViewTab>
        </div>
        <div className="ml-auto flex items-center gap-1">
          {!showsAll && (
            <div className="relative flex items-center">
              <SearchIcon className="pointer-events-none absolute left-2.5 size-3.5 text-zinc-500" />
              <input
                ref={searchField}
                type="search"
                value={searchText}
                placeholder="Search output"
                aria-label="Search terminal output"
                onChange={(event) => setSearchText(event.target.value)}
                onKeyDown={(event) => {
                  if (event.key === "Enter") {
                    event.preventDefault();
                    if (event.shiftKey) findPrevious();
                    else findNext();
                  } else if (event.key === "Escape") {
                    event.preventDefault();
                    setSearchText("");
                    searchField.current?.blur();
                  }
                }}
                className="h-8 w-52 rounded-lg border border-white/10 bg-white/5 pr-2 pl-8 text-xs text-zinc-100 outline-none placeholder:text-zinc-500 focus:border-sky-400/60"
              />
            </div>
          )}
          {!showsAll && searchText !== "" && (
            <>
              <span
                data-slot="search-counter"
                className="min-w-10 text-center text-xs text-zinc-400 tabular-nums"
              >
                {searchResults
                  ? `${searchResults.resultIndex + 1}/${searchResults.resultCount}`
                  : "0/0"}
              </span>
              <IconButton label="Previous match" onClick={findPrevious}>
                <ChevronUpIcon />
              </IconButton>
              <IconButton label="Next match" onClick={findNext}>
                <ChevronDownIcon />
              </IconButton>
            </>
          )}
          {!showsAll && (
            <>
              <IconButton label="Clear terminal output" onClick={clear}>
                <EraserIcon />
              </IconButton>
              <IconButton label="Copy terminal output" onClick={() => void copy()}>
                <CopyIcon />
              </IconButton>
            </>
          )}
          <IconButton
            label={isMaximized ? "Exit full height" : "Expand terminal"}
            onClick={() => setMaximized((value) => !value)}
          >
            {isMaximized ? <Minimize2Icon /> : <Maximize2Icon />}
          </IconButton>
          <IconButton label="Close terminal" onClick={onClose}>
            <XIcon />
          </IconButton>
        </div>
      </header>
      <div
        className="relative bg-[#020509] p-2"
        style={{ height: bodyHeight }}
        data-slot="logs-body"
      >
        <div ref={container} data-slot="logs-terminal" className="log-terminal h-full w-full" />
        {/* Over the terminal rather than instead of it: the terminal keeps its size and text. */}
        {showsAll && (
          <div className="absolute inset-0 pt-2" role="tabpanel" aria-label="All services">
            <AllServicesView projectId={projectId} services={services} />
          </div>
        )}
      </div>
    </section>
  );
}

function remInPx(): number {
  return parseFloat(getComputedStyle(document.documentElement).fontSize) || 16;
}

function ViewTab(props: { selected: boolean; onSelect: () => void; children: React.ReactNode }) {
  return (
    <button
      type="button"
      role="tab"
      aria-selected={props.selected}
      onClick={props.onSelect}
      className={cn(
        "h-7 max-w-48 cursor-pointer truncate rounded-md px-2.5 text-xs outline-none focus-visible:ring-2 focus-visible:ring-white/40",
        props.selected ? "bg-white/10 text-zinc-100" : "text-zinc-400 hover:text-zinc-100",
      )}
    >
      {props.children}
    </button>
  );
}

function WindowButton(props: { label: string; color: string; onClick: () => void }) {
  return (
    <button
      type="button"
      aria-label={props.label}
      title={props.label}
      onClick={props.onClick}
      className={cn(
        "size-3 cursor-pointer rounded-full outline-none hover:brightness-110 focus-visible:ring-2 focus-visible:ring-white/50",
        props.color,
      )}
    />
  );
}

function IconButton(props: { label: string; onClick: () => void; children: React.ReactNode }) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <button
          type="button"
          aria-label={props.label}
          onClick={props.onClick}
          className="inline-flex size-8 cursor-pointer items-center justify-center rounded-lg text-zinc-400 outline-none hover:bg-white/10 hover:text-zinc-100 focus-visible:ring-2 focus-visible:ring-white/40 [&_svg]:size-4"
        >
          {props.children}
        </button>
      </TooltipTrigger>
      <TooltipContent>{props.label}</TooltipContent>
    </Tooltip>
  );
}
