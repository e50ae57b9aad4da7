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
const ROW_CARDS = 4;

/**
 * Places for the services of `services` that are not in `placed`. The services joined by
 * dependencies are drawn in layers; those with none are set beside them, in a row when they are
 * few and otherwise in a grid about as wide as it is tall: in one layer a dozen unrelated services would make a row too wide to read once the
 * canvas fits it. When some cards already have places, the new ones go below the lowest of them,
 * keeping the layout's left edge at the placed cards' left edge.
 */
export function layoutUnplaced(
  services: readonly Pick<Service, "id" | "dependsOn">[],
  placed: Readonly<Record<string, NodePosition>>,
): Record<string, NodePosition> {
  const unplaced = services.filter((service) => !placed[service.id]);
  if (unplaced.length === 0) return {};

  // Only the unplaced cards are laid out: the placed ones keep their places whatever they are.
  const ids = new Set(unplaced.map((service) => service.id));
  const edges = dependencyEdges(unplaced).filter((edge) => ids.has(edge.target));
  const joined = new Set(edges.flatMap((edge) => [edge.source, edge.target]));

  // Top-left corners, relative to the layout's own top-left corner.
  const relative: Record<string, NodePosition> = {};
  let graphWidth = 0;
  if (joined.size > 0) {
    const graph = new dagre.graphlib.Graph();
    graph.setGraph({ rankdir: "TB", nodesep: GAP_X, ranksep: GAP_Y, marginx: 0, marginy: 0 });
    graph.setDefaultEdgeLabel(() => ({}));
    for (const service of unplaced) {
      if (joined.has(service.id)) {
        graph.setNode(service.id, { width: CARD_WIDTH, height: CARD_HEIGHT });
      }
    }
    for (const edge of edges) graph.setEdge(edge.source, edge.target);
    dagre.layout(graph);
    for (const id of joined) {
      const node = graph.node(id);
      // dagre gives centres; the canvas places cards by their top-left corner.
      relative[id] = { x: node.x - CARD_WIDTH / 2, y: node.y - CARD_HEIGHT / 2 };
      graphWidth = Math.max(graphWidth, node.x + CARD_WIDTH / 2);
    }
  }
  const alone = unplaced.filter((service) => !joined.has(service.id));
  // A few fit in one row; more make a grid about as wide as it is tall.
  const columns = alone.length <= ROW_CARDS ? alone.length : Math.ceil(Math.sqrt(alone.length));
  const gridLeft = joined.size > 0 ? graphWidth + GAP_X * 2 : 0;
  alone.forEach((service, index) => {
    relative[service.id] = {
      x: gridLeft + (index % columns) * (CARD_WIDTH + GAP_X),
      y: Math.floor(index / columns) * (CARD_HEIGHT + GAP_Y),
    };
  });

  const existing = Object.values(placed);
  const left = existing.length > 0 ? Math.min(...existing.map((p) => p.x)) : 0;
  const top = existing.length > 0 ? Math.max(...existing.map((p) => p.y)) + CARD_HEIGHT + GAP_Y : 0;
  const positions: Record<string, NodePosition> = {};
  for (const service of unplaced) {
    const place = relative[service.id];
    positions[service.id] = { x: left + place.x, y: top + place.y };
  }
  return positions;
}
