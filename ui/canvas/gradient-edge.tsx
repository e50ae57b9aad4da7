import { memo, useContext } from "react";
import {
  BaseEdge,
  EdgeLabelRenderer,
  getSmoothStepPath,
  type Edge,
  type EdgeProps,
} from "@xyflow/react";
import { XIcon } from "lucide-react";
import { CanvasCallbacksContext } from "./canvas-context";
import type { NodeThemeId } from "./node-themes";

/** A stroke gradient: one per card theme, plus three more the demonstration project uses. */
export type EdgeGradient = NodeThemeId | "indigo" | "cyan" | "emerald";

export type GradientEdgeData = { gradient: EdgeGradient };
export type GradientFlowEdge = Edge<GradientEdgeData, "gradient">;

const GRADIENTS: Record<EdgeGradient, [top: string, bottom: string]> = {
  indigo: ["rgba(129, 140, 248, 0.85)", "rgba(236, 72, 153, 0.65)"],
  cyan: ["rgba(6, 182, 212, 0.85)", "rgba(56, 189, 248, 0.65)"],
  emerald: ["rgba(16, 185, 129, 0.85)", "rgba(45, 212, 191, 0.65)"],
  violet: ["rgba(129, 140, 248, 0.85)", "rgba(168, 85, 247, 0.65)"],
  jade: ["rgba(52, 211, 153, 0.85)", "rgba(6, 182, 212, 0.65)"],
  amber: ["rgba(251, 191, 36, 0.85)", "rgba(249, 115, 22, 0.65)"],
  ocean: ["rgba(34, 211, 238, 0.85)", "rgba(59, 130, 246, 0.65)"],
  aurora: ["rgba(34, 211, 238, 0.85)", "rgba(79, 70, 229, 0.65)"],
  rose: ["rgba(244, 63, 94, 0.85)", "rgba(236, 72, 153, 0.65)"],
  slate: ["rgba(100, 116, 139, 0.85)", "rgba(148, 163, 184, 0.65)"],
};

export function isEdgeGradient(value: unknown): value is EdgeGradient {
  return typeof value === "string" && Object.hasOwn(GRADIENTS, value);
}

export const gradientId = (gradient: EdgeGradient) => `edge-gradient-${gradient}`;

/** The stroke gradients, defined once per canvas. */
export function EdgeGradients() {
  return (
    <svg aria-hidden width="0" height="0" style={{ position: "absolute" }}>
      <defs>
        {(Object.keys(GRADIENTS) as EdgeGradient[]).map((name) => (
          <linearGradient key={name} id={gradientId(name)} x1="0" y1="0" x2="0" y2="1">
            <stop offset="0%" stopColor={GRADIENTS[name][0]} />
            <stop offset="100%" stopColor={GRADIENTS[name][1]} />
          </linearGradient>
        ))}
      </defs>
    </svg>
  );
}

/**
 * A rounded right-angled edge with a running dash, stroked with its gradient; selected, it shows
 * a button that removes the dependency it draws.
 */
export const GradientEdge = memo(function GradientEdge(props: EdgeProps<GradientFlowEdge>) {
  const callbacks = useContext(CanvasCallbacksContext);
  const [path, labelX, labelY] = getSmoothStepPath({
    sourceX: props.sourceX,
    sourceY: props.sourceY,
    sourcePosition: props.sourcePosition,
    targetX: props.targetX,
    targetY: props.targetY,
    targetPosition: props.targetPosition,
  });
  const gradient = props.data?.gradient ?? "indigo";
  return (
    <>
      <BaseEdge
        id={props.id}
        path={path}
        className="service-edge-path"
        data-gradient={gradient}
        data-selected={props.selected ? "true" : undefined}
        style={{ stroke: `url(#${gradientId(gradient)})` }}
        interactionWidth={16}
      />
      {props.selected && callbacks && (
        <EdgeLabelRenderer>
          <button
            type="button"
            className="nodrag nopan pointer-events-auto absolute flex size-6 items-center justify-center rounded-full border border-border bg-background text-foreground shadow"
            style={{ transform: `translate(-50%, -50%) translate(${labelX}px, ${labelY}px)` }}
            aria-label={`Remove dependency ${props.source} → ${props.target}`}
            data-edge-remove={props.id}
            onClick={() => callbacks.onRemoveDependency(props.source, props.target)}
          >
            <XIcon className="size-3.5" aria-hidden />
          </button>
        </EdgeLabelRenderer>
      )}
    </>
  );
});
