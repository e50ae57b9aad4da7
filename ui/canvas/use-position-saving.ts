// Keeps the canvas store's node positions in step with what the user sees: a layout seeded
// once for a project without one, a save at once when a project is shown, every 10 seconds
// while it is, and a last one for the project being left. Every save rewrites the whole
// persisted store, so nothing is written unless a node was dragged or the positions changed.

import { useEffect, useRef } from "react";
import { useCanvasStore } from "@/state/canvas-store";
import { positionLines, positionsOf, type ServiceFlowNode } from "./build-nodes";

export const POSITION_SAVE_INTERVAL_MS = 10_000;

export interface ShownNodes {
  /** The project the nodes were built for (null before the first build). */
  projectId: string | null;
  nodes: ServiceFlowNode[];
}

export function usePositionSaving(options: {
  projectId: string;
  /** No project is open. */
  idle: boolean;
  ready: boolean;
  shown: React.RefObject<ShownNodes>;
  /** Set by the canvas when a drag ends; cleared by a save. */
  dragged: React.RefObject<boolean>;
  /** Bumped when the shown nodes were rebuilt, so seeding can look again. */
  revision: number;
}) {
  const { projectId, idle, ready, shown, dragged, revision } = options;
  const lastSaved = useRef<string | null>(null);
  const seeded = useRef(false);

  // Seeding: once in the canvas's life, for a shown project that has no stored layout yet.
  useEffect(() => {
    if (seeded.current || idle) return;
    const { nodes, projectId: builtFor } = shown.current;
    if (builtFor !== projectId || nodes.length === 0) return;
    const store = useCanvasStore.getState();
    const stored = store.nodePositions[projectId];
    if (stored && Object.keys(stored).length > 0) return;
    seeded.current = true;
    const positions = positionsOf(nodes);
    store.setProjectPositions(projectId, positions);
    dragged.current = false;
    lastSaved.current = JSON.stringify(positions);
    console.info(`[Keldora][Canvas] Seeded default node layout for project "${projectId}"`);
  }, [projectId, idle, revision, shown, dragged]);

  useEffect(() => {
    if (idle || !ready) return;
    const save = () => {
      const { nodes, projectId: builtFor } = shown.current;
      if (builtFor !== projectId || nodes.length === 0) return;
      const positions = positionsOf(nodes);
      const json = JSON.stringify(positions);
      if (!dragged.current && json === lastSaved.current) return;
      useCanvasStore.getState().setProjectPositions(projectId, positions);
      dragged.current = false;
      lastSaved.current = json;
      console.info(
        [
          `[Keldora][Canvas] Saved ${nodes.length} node positions for project "${projectId}"`,
          ...positionLines(positions),
        ].join("\n"),
      );
    };
    save();
    const timer = setInterval(save, POSITION_SAVE_INTERVAL_MS);
    return () => {
      clearInterval(timer);
      save();
    };
  }, [projectId, idle, ready, shown, dragged]);
}
