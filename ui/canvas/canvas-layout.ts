// Where nodes go when the project has no stored layout, and the fixed edges between the
// demonstration services (edges are a picture of the sample stack, not derived from
// dependencies).

import type { NodePosition } from "@/state/canvas-store";

export const DEFAULT_NODE_POSITIONS: Readonly<Record<string, NodePosition>> = {
  frontend: { x: -180, y: -200 },
  backend: { x: 140, y: -40 },
  storage: { x: 320, y: 220 },
  db: { x: -360, y: 220 },
};

export type EdgeGradient = "indigo" | "cyan" | "emerald";

export interface DefaultEdge {
  id: string;
  source: string;
  target: string;
  gradient: EdgeGradient;
}

export const DEFAULT_EDGES: readonly DefaultEdge[] = [
  { id: "frontend-backend", source: "frontend", target: "backend", gradient: "indigo" },
  { id: "backend-db", source: "backend", target: "db", gradient: "cyan" },
  { id: "backend-storage", source: "backend", target: "storage", gradient: "emerald" },
];

/** The default edges whose two ends are among the given services. */
export function defaultEdgesFor(serviceIds: Iterable<string>): DefaultEdge[] {
  const present = new Set(serviceIds);
  return DEFAULT_EDGES.filter((edge) => present.has(edge.source) && present.has(edge.target));
}

const GRID_COLUMNS = 3;
const GRID_X_STEP = 260;
const GRID_Y_STEP = 200;
const GRID_TOP = 320;

/** The k-th (from 0) new service of one rebuild that has neither a stored nor a default place. */
export function gridPosition(k: number): NodePosition {
  return {
    x: (k % GRID_COLUMNS) * GRID_X_STEP - GRID_X_STEP,
    y: GRID_TOP + Math.floor(k / GRID_COLUMNS) * GRID_Y_STEP,
  };
}
