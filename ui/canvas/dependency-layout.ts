// Places for cards that have none stored: a layered drawing of the dependency graph (dependents
// above what they depend on, as the edges run), put below every card that already has a place,
// so a new card never lands on another.

import dagre from "@dagrejs/dagre";
import type { Service } from "@/client";
import type { NodePosition } from "@/state/canvas-store";
import { dependencyEdges } from "./dependency-graph";

/** A card's footprint on the canvas; cards grow with their text, so this is generous. */
export const CARD_WIDTH = 280;
export const CARD_HEIGHT = 240;
const GAP_X = 80;
const GAP_Y = 100;

/**
 * Places for the services of `services` that are not in `placed`. The layout runs over the whole
 * graph so new cards sit in their layer; when some cards already have places, the new ones go
 * below the lowest of them, keeping the layout's left edge at the placed cards' left edge.
 */
export function layoutUnplaced(
  services: readonly Pick<Service, "id" | "dependsOn">[],
  placed: Readonly<Record<string, NodePosition>>,
): Record<string, NodePosition> {
  const unplaced = services.filter((service) => !placed[service.id]);
  if (unplaced.length === 0) return {};

  const graph = new dagre.graphlib.Graph();
  graph.setGraph({ rankdir: "TB", nodesep: GAP_X, ranksep: GAP_Y, marginx: 0, marginy: 0 });
  graph.setDefaultEdgeLabel(() => ({}));
  // Only the unplaced cards are laid out: the placed ones keep their places whatever they are.
  const ids = new Set(unplaced.map((service) => service.id));
  for (const service of unplaced)
    graph.setNode(service.id, { width: CARD_WIDTH, height: CARD_HEIGHT });
  for (const edge of dependencyEdges(unplaced)) {
    if (ids.has(edge.target)) graph.setEdge(edge.source, edge.target);
  }
  dagre.layout(graph);

  const existing = Object.values(placed);
  const left = existing.length > 0 ? Math.min(...existing.map((p) => p.x)) : 0;
  const top = existing.length > 0 ? Math.max(...existing.map((p) => p.y)) + CARD_HEIGHT + GAP_Y : 0;
  const positions: Record<string, NodePosition> = {};
  for (const service of unplaced) {
    const node = graph.node(service.id);
    // dagre gives centres; the canvas places cards by their top-left corner.
    positions[service.id] = {
      x: left + node.x - CARD_WIDTH / 2,
      y: top + node.y - CARD_HEIGHT / 2,
    };
  }
  return positions;
}
