import { memo } from "react";
import { getSmoothStepPath, type Edge, type EdgeProps } from "@xyflow/react";
import type { EdgeGradient } from "./canvas-layout";

export type GradientEdgeData = { gradient: EdgeGradient };
export type GradientFlowEdge = Edge<GradientEdgeData, "gradient">;

const GRADIENTS: Record<EdgeGradient, [top: string, bottom: string]> = {
  indigo: ["rgba(129, 140, 248, 0.85)", "rgba(236, 72, 153, 0.65)"],
  cyan: ["rgba(6, 182, 212, 0.85)", "rgba(56, 189, 248, 0.65)"],
  emerald: ["rgba(16, 185, 129, 0.85)", "rgba(45, 212, 191, 0.65)"],
};

export const gradientId = (gradient: EdgeGradient) => `edge-gradient-${gradient}`;

/** The three stroke gradients, defined once per canvas. */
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

/** A rounded right-angled edge with a running dash, stroked with its gradient. */
export const GradientEdge = memo(function GradientEdge(props: EdgeProps<GradientFlowEdge>) {
  const [path] = getSmoothStepPath({
    sourceX: props.sourceX,
    sourceY: props.sourceY,
    sourcePosition: props.sourcePosition,
    targetX: props.targetX,
    targetY: props.targetY,
    targetPosition: props.targetPosition,
  });
  const gradient = props.data?.gradient ?? "indigo";
  return (
    <path
      d={path}
      className="service-edge-path"
      data-gradient={gradient}
      stroke={`url(#${gradientId(gradient)})`}
    />
  );
});
