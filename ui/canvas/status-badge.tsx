import { memo } from "react";
import { cn } from "@/primitives/cn";
import { statusLabel, type DisplayStatus, type StatusTone } from "./card-text";

const TONE_LOOK: Record<StatusTone, { badge: string; dot: string }> = {
  running: {
    badge: "bg-emerald-500/15 text-success border-emerald-500/20 shadow-emerald-500/30",
    dot: "bg-chart-2",
  },
  stopped: {
    badge:
      "bg-slate-500/15 text-slate-300 light:text-slate-600 border-slate-500/20 shadow-slate-500/20",
    dot: "bg-[rgba(148,163,184,0.9)]",
  },
  degraded: {
    badge: "bg-amber-500/15 text-warning border-amber-500/20 shadow-amber-500/30",
    dot: "bg-chart-3",
  },
  error: {
    badge: "bg-red-500/15 text-danger border-red-500/25 shadow-red-500/30",
    dot: "bg-red-500",
  },
  busy: {
    badge: "bg-sky-500/15 text-info border-sky-500/20 shadow-sky-500/30",
    dot: "bg-sky-400",
  },
};

/** The dot colour of a tone, for the sidebar's list. */
export const TONE_DOT: Record<StatusTone, string> = {
  running: "bg-emerald-400 shadow-[0_0_8px] shadow-emerald-400/60",
  stopped: "bg-slate-400",
  degraded: "bg-amber-400 shadow-[0_0_8px] shadow-amber-400/60",
  error: "bg-red-500 shadow-[0_0_8px] shadow-red-500/60",
  busy: "bg-sky-400 animate-pulse",
};

/** The status pill, with the word the sidebar and the palette show too. */
export const StatusBadge = memo(function StatusBadge(props: { display: DisplayStatus }) {
  const { word, tone } = props.display;
  const look = TONE_LOOK[tone];
  return (
    <span
      data-slot="node-status"
      data-status={word}
      data-tone={tone}
      className={cn(
        "inline-flex shrink-0 items-center gap-1.5 rounded-full border px-2.5 py-1 text-[10px] font-semibold tracking-wider uppercase shadow-[0_0_12px_-2px]",
        look.badge,
      )}
    >
      <span
        aria-hidden
        className={cn(
          "size-1.5 rounded-full",
          look.dot,
          (tone === "busy" || word === "restarting") && "animate-pulse",
        )}
      />
      {statusLabel(word)}
    </span>
  );
});

/**
 * The card's sentence under its title, when it says more than the badge ("Setup 2 of 3",
 * "Waiting for db (port 5432)", a failure's message), and the restart count, kept quiet.
 */
export const StatusLine = memo(function StatusLine(props: { display: DisplayStatus }) {
  const { word, text, tone, restarts } = props.display;
  const sentence = text !== statusLabel(word) ? text : null;
  if (!sentence && !restarts) return null;
  return (
    <p data-slot="node-phase" className="-mt-1 flex min-w-0 items-baseline gap-2 text-xs">
      {sentence && (
        <span
          data-slot="node-phase-text"
          title={sentence}
          className={cn(
            "line-clamp-2 min-w-0 flex-1",
            tone === "error"
              ? "text-danger"
              : tone === "degraded"
                ? "text-warning"
                : "text-muted-foreground",
          )}
        >
          {sentence}
        </span>
      )}
      {restarts && (
        <span
          data-slot="node-restarts"
          className="ml-auto shrink-0 text-[10px] text-muted-foreground/80"
        >
          {restarts}
        </span>
      )}
    </p>
  );
});
