import { memo } from "react";
import type { PendingAction, ServiceStatus } from "@/client";
import { cn } from "@/primitives/cn";
import { displayStatus } from "./card-text";

const STATUS_LOOK: Record<ServiceStatus, { label: string; badge: string; dot: string }> = {
  running: {
    label: "Running",
    badge: "bg-emerald-500/15 text-emerald-400 border-emerald-500/20 shadow-emerald-500/30",
    dot: "bg-chart-2",
  },
  stopped: {
    label: "Stopped",
    badge:
      "bg-slate-500/15 text-slate-300 light:text-slate-600 border-slate-500/20 shadow-slate-500/20",
    dot: "bg-[rgba(148,163,184,0.9)]",
  },
  degraded: {
    label: "Degraded",
    badge:
      "bg-amber-500/15 text-amber-400 light:text-amber-600 border-amber-500/20 shadow-amber-500/30",
    dot: "bg-chart-3",
  },
};

/** The status pill, with the word the sidebar and the palette show too. */
export const StatusBadge = memo(function StatusBadge(props: {
  status: ServiceStatus;
  pendingAction: PendingAction | undefined;
}) {
  const look = STATUS_LOOK[props.status];
  const word = displayStatus(props);
  const label = word === props.status ? look.label : word[0].toUpperCase() + word.slice(1);
  return (
    <span
      data-slot="node-status"
      data-status={props.status}
      className={cn(
        "inline-flex items-center gap-1.5 rounded-full border px-2.5 py-1 text-[10px] font-semibold tracking-wider uppercase shadow-[0_0_12px_-2px]",
        look.badge,
      )}
    >
      <span
        aria-hidden
        className={cn("size-1.5 rounded-full", look.dot, props.pendingAction && "animate-pulse")}
      />
      {label}
    </span>
  );
});
