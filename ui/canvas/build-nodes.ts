// From the open project's services to the canvas's nodes. Node objects whose data did not
// change are handed back as they were, so the canvas widget redraws only the cards that changed.

import type { Node } from "@xyflow/react";
import type { PendingAction, Service, ServiceStatus } from "@/client";
import type { NodePosition, ProjectPositions, ProjectThemes } from "@/state/canvas-store";
import { layoutUnplaced } from "./dependency-layout";
import {
  FALLBACK_NODE_THEME,
  NODE_THEME_IDS,
  isNodeThemeId,
  type NodeThemeId,
} from "./node-themes";

export interface ServiceNodeData extends Record<string, unknown> {
  serviceId: string;
  service: Service;
  status: ServiceStatus;
  pendingAction: PendingAction | undefined;
  isActive: boolean;
  themeId: NodeThemeId;
}

export type ServiceFlowNode = Node<ServiceNodeData, "service">;

export interface BuildNodesInput {
  services: readonly Service[];
  current: readonly ServiceFlowNode[];
  selectedServiceId: string | null;
  storedPositions: ProjectPositions | undefined;
  storedThemes: ProjectThemes | undefined;
  /** Places and themes the project comes with (the demonstration project's), below stored ones. */
  defaults?: { positions: ProjectPositions; themes: ProjectThemes };
  /** A number in [0, 1); Math.random in the page, fixed in tests. */
  random?: () => number;
}

export interface BuildNodesResult {
  nodes: ServiceFlowNode[];
  /** The project's full theme map to store, when this run chose themes nobody had stored. */
  themesToStore: ProjectThemes | null;
}

function drawTheme(used: ReadonlySet<string>, random: () => number): NodeThemeId {
  const free = NODE_THEME_IDS.filter((id) => id !== FALLBACK_NODE_THEME && !used.has(id));
  // Once every colour is taken, repeats are unavoidable; slate then joins the draw too.
  const pool = free.length > 0 ? free : NODE_THEME_IDS;
  return pool[Math.min(pool.length - 1, Math.floor(random() * pool.length))];
}

const theme = (id: string | undefined) => (isNodeThemeId(id) ? id : undefined);

function sameData(a: ServiceNodeData, b: ServiceNodeData): boolean {
  return (
    a.serviceId === b.serviceId &&
    a.isActive === b.isActive &&
    a.service === b.service &&
    a.status === b.status &&
    a.pendingAction === b.pendingAction &&
    a.themeId === b.themeId
  );
}

export function buildNodes(input: BuildNodesInput): BuildNodesResult {
  const { services, current, selectedServiceId } = input;
  const storedPositions = input.storedPositions ?? {};
  const storedThemes = input.storedThemes ?? {};
  const random = input.random ?? Math.random;
  const shown = new Map(current.map((node) => [node.id, node]));

  const chosen: Record<string, NodeThemeId> = {};
  const used = new Set<string>(Object.values(storedThemes));
  let newlyChosen = false;
  const defaultPositions = input.defaults?.positions ?? {};
  const defaultThemes = input.defaults?.themes ?? {};

  // Cards already shown keep their places, then stored places, then the project's own defaults;
  // the rest are laid out from the dependencies around them.
  const placed: Record<string, NodePosition> = {};
  for (const service of services) {
    const position =
      shown.get(service.id)?.position ??
      storedPositions[service.id] ??
      defaultPositions[service.id];
    if (position) placed[service.id] = { x: position.x, y: position.y };
  }
  const laidOut = layoutUnplaced(services, placed);

  const nodes = services.map((service): ServiceFlowNode => {
    const existing = shown.get(service.id);
    const stored = storedThemes[service.id];
    let themeId: NodeThemeId;
    if (isNodeThemeId(stored)) {
      themeId = stored;
    } else if (chosen[service.id]) {
      themeId = chosen[service.id];
    } else {
      themeId =
        existing?.data.themeId ?? theme(defaultThemes[service.id]) ?? drawTheme(used, random);
      chosen[service.id] = themeId;
      used.add(themeId);
      newlyChosen = true;
    }

    const data: ServiceNodeData = {
      serviceId: service.id,
      service,
      status: service.status,
      pendingAction: service.pendingAction,
      isActive: service.id === selectedServiceId,
      themeId,
    };

    if (existing) return sameData(existing.data, data) ? existing : { ...existing, data };

    const position = placed[service.id] ?? laidOut[service.id];
    return { id: service.id, type: "service", position: { ...position }, data };
  });

  return {
    nodes,
    themesToStore: newlyChosen ? { ...storedThemes, ...chosen } : null,
  };
}

/** Moves nodes whose stored position differs from the shown one by 0.5 or more on an axis. */
export function applyStoredPositions(
  nodes: readonly ServiceFlowNode[],
  stored: ProjectPositions | undefined,
): ServiceFlowNode[] {
  if (!stored) return nodes as ServiceFlowNode[];
  let moved = false;
  const next = nodes.map((node) => {
    const target = stored[node.id];
    if (!target) return node;
    const far =
      Math.abs(target.x - node.position.x) >= 0.5 || Math.abs(target.y - node.position.y) >= 0.5;
    if (!far) return node;
    moved = true;
    return { ...node, position: { x: target.x, y: target.y } };
  });
  return moved ? next : (nodes as ServiceFlowNode[]);
}

/** Positions as stored: service id → {x, y}. */
export function positionsOf(nodes: readonly Pick<ServiceFlowNode, "id" | "position">[]) {
  const positions: ProjectPositions = {};
  for (const node of nodes) positions[node.id] = { x: node.position.x, y: node.position.y };
  return positions;
}

/** The console lines listing node positions, two decimals each. */
export function positionLines(positions: ProjectPositions): string[] {
  return Object.entries(positions).map(
    ([id, { x, y }]) => `  ${id}: x=${x.toFixed(2)}, y=${y.toFixed(2)}`,
  );
}
