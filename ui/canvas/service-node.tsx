import { memo } from "react";
import { Handle, Position, useViewportStore, type NodeProps } from "@xyflow/react";
import { BranchChip } from "@/git/branch-chip";
import { cn } from "@/primitives/cn";
import { useTheme } from "@/frame/use-theme";
import { ActionRow } from "./action-row";
import type { ServiceFlowNode } from "./build-nodes";
import { useCanvasCallbacks } from "./canvas-context";
import { commandChain, displayStatus, portLabel, usageLabel } from "./card-text";
import { serviceAddress } from "./node-actions";
import { NODE_THEMES } from "./node-themes";
import { serviceIcon } from "./service-icon";
import { StatusBadge, StatusLine } from "./status-badge";

function Chip(props: { slot: string; children: React.ReactNode; title?: string }) {
  return (
    <span
      data-slot={props.slot}
      title={props.title}
      className="service-node-chip inline-flex max-w-full items-center gap-1 truncate rounded-md px-2 py-0.5 font-mono text-[11px]"
    >
      {props.children}
    </span>
  );
}

/**
 * Below this zoom a card's text is a few pixels high and cannot be read: the card shows its name
 * in large type only. Each card drawn in full is dozens of drawing operations (its icon's strokes
 * among the dearest), and a window without a GPU draws them all again on every frame of a pan
 * across a large project.
 */
export const FAR_ZOOM = 0.45;
const isFar = (state: { transform: readonly [number, number, number] }) =>
  state.transform[2] < FAR_ZOOM;

/** One service on the canvas. */
export const ServiceNode = memo(function ServiceNode({ data }: NodeProps<ServiceFlowNode>) {
  const { service, status, pendingAction, isActive, themeId, serviceId } = data;
  const { onAction, gitFor, usageFor } = useCanvasCallbacks();
  const { resolved } = useTheme();
  // A boolean: a pan or a zoom that stays on one side of the line renders no card again.
  const far = useViewportStore(isFar);
  const Icon = serviceIcon(service);
  const git = gitFor(serviceId);
  const chain = commandChain(service);
  const name = service.displayName || service.id;
  const usage = status === "running" ? usageLabel(usageFor(serviceId)) : null;
  const display = displayStatus(service);

  // What both forms of the card carry: tests and styles find a card by these.
  const cardAttributes = {
    "data-slot": "service-node",
    "data-service-id": serviceId,
    "data-theme-id": themeId,
    "data-active": isActive || undefined,
    style: { backgroundImage: NODE_THEMES[themeId][resolved] },
  };

  if (far) {
    return (
      <div
        {...cardAttributes}
        data-far
        className={cn(
          "service-node flex min-h-[120px] w-[280px] cursor-pointer items-center rounded-2xl p-5 text-foreground",
          isActive && "ring-4 ring-primary",
        )}
      >
        <Handle type="target" position={Position.Top} className="service-node-handle" />
        <span data-slot="node-title" className="line-clamp-3 text-3xl leading-tight font-semibold">
          {name}
        </span>
        <Handle type="source" position={Position.Bottom} className="service-node-handle" />
      </div>
    );
  }

  return (
    <div
      {...cardAttributes}
      className={cn(
        "service-node flex w-[280px] cursor-pointer flex-col gap-3 rounded-2xl p-5 text-foreground",
        isActive && "ring-2 ring-primary ring-offset-2 ring-offset-background",
      )}
    >
      {/* The handles are for the pointer only (a keyboard edits dependencies with the sheet's
          "Depends on" boxes), and a plain element may carry no label: a hover title says what
          they do. */}
      <Handle
        type="target"
        position={Position.Top}
        className="service-node-handle"
        title={`Drop here: make a service depend on ${name}`}
      />
      <div className="flex items-start justify-between gap-3">
        <div className="flex min-w-0 items-center gap-3">
          <span className="service-node-icon flex size-11 shrink-0 items-center justify-center rounded-xl">
            <Icon className="size-5" aria-hidden />
          </span>
          <span data-slot="node-title" className="line-clamp-2 text-sm leading-snug font-semibold">
            {name}
          </span>
        </div>
        <StatusBadge display={display} />
      </div>
      <StatusLine display={display} />
      {service.description && (
        <p data-slot="node-description" className="line-clamp-3 text-xs text-muted-foreground">
          {service.description}
        </p>
      )}
      <div className="flex flex-wrap gap-1.5">
        <BranchChip branch={git?.currentBranch} isDirty={git?.isDirty} />
        {portLabel(service.port) && <Chip slot="node-port">{portLabel(service.port)}</Chip>}
        <Chip slot="node-commands" title={chain}>
          {chain}
        </Chip>
        {usage && (
          <Chip slot="node-usage" title="CPU, memory and the TCP ports it listens on">
            {usage}
          </Chip>
        )}
      </div>
      <ActionRow
        serviceId={serviceId}
        displayName={name}
        status={status}
        pendingAction={pendingAction}
        phase={service.run?.phase}
        hasAddress={serviceAddress(service) !== undefined}
        onAction={onAction}
      />
      {service.tags.length > 0 && (
        <div className="flex flex-wrap gap-1">
          {service.tags.map((tag) => (
            <span
              key={tag}
              data-slot="node-tag"
              className="rounded-full bg-foreground/5 px-2 py-0.5 text-[10px] font-medium text-muted-foreground capitalize"
            >
              {tag}
            </span>
          ))}
        </div>
      )}
      <Handle
        type="source"
        position={Position.Bottom}
        className="service-node-handle"
        title={`Drag to a service ${name} depends on`}
      />
    </div>
  );
});
