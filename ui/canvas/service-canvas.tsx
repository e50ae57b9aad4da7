import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import {
  Panel,
  ReactFlow,
  type Connection,
  type NodeChangeset,
  type EdgeChangeset,
  type OnBeforeDelete,
} from "@xyflow/react";
import { Focus } from "lucide-react";
import { demoCanvasFor, type ProjectGitInfo, type Service } from "@/client";
import { isInOverlay } from "@/frame/service-shortcuts";
import { Button } from "@/primitives/button";
import { Tooltip, TooltipContent, TooltipTrigger } from "@/primitives/tooltip";
import type { CanvasHandle } from "@/state/app-store";
import { useCanvasStore } from "@/state/canvas-store";
import { CANVAS_UNSELECTED_ID } from "@/state/use-app-state";
import { applyStoredPositions, buildNodes, positionLines, positionsOf } from "./build-nodes";
import type { ServiceFlowNode } from "./build-nodes";
import { CanvasCallbacksContext, type CanvasCallbacks } from "./canvas-context";
import { dependencyEdges } from "./dependency-graph";
import { DotGrid } from "./dot-grid";
import { fitPadding } from "./fit-padding";
import {
  EdgeGradients,
  GradientEdge,
  isEdgeGradient,
  type EdgeGradient,
  type GradientFlowEdge,
} from "./gradient-edge";
import type { NodeActionId } from "./node-actions";
import { ServiceNode } from "./service-node";
import { usePositionSaving, type ShownNodes } from "./use-position-saving";
import type { UsageByService } from "./use-service-usage";

const NODE_TYPES = { service: ServiceNode };
const EDGE_TYPES = { gradient: GradientEdge };
const DEFAULT_VIEWPORT = { x: 0, y: 0, zoom: 1.1 };
const PRO_OPTIONS = { hideAttribution: true };
const NO_POSITIONS = undefined;
const DELETE_KEYS = ["Delete", "Backspace"];
// Opacity rather than visibility: the widget sets its measured nodes visible, which would win.
const UNSEEN = { opacity: 0 } as const;

export interface ServiceCanvasProps {
  projectId: string;
  services: Service[];
  selectedServiceId: string | null;
  gitInfo: ProjectGitInfo | null;
  /** What the running services cost, by service id. */
  usage: UsageByService;
  onSelectService(serviceId: string): void;
  onServiceAction(serviceId: string, action: NodeActionId): void;
  /** `serviceId` is to depend on `dependencyId` too (an edge drawn from the first to the second). */
  onAddDependency(serviceId: string, dependencyId: string): void;
  onRemoveDependency(serviceId: string, dependencyId: string): void;
  onInit(handle: CanvasHandle): void;
}

/**
 * The drawn edges: one per dependency, coloured by the project's own choice where it has one (the
 * demonstration project) and otherwise by the dependent card's theme.
 */
export function toFlowEdges(
  services: readonly Service[],
  themeOf: (serviceId: string) => EdgeGradient | undefined,
  chosen: Readonly<Record<string, string>> = {},
  selectedEdgeId: string | null = null,
): GradientFlowEdge[] {
  return dependencyEdges(services).map((edge) => {
    const own = chosen[edge.id];
    return {
      id: edge.id,
      source: edge.source,
      target: edge.target,
      type: "gradient",
      animated: true,
      selected: edge.id === selectedEdgeId,
      data: { gradient: isEdgeGradient(own) ? own : (themeOf(edge.source) ?? "indigo") },
    };
  });
}

/**
 * Fits every node into view on a coming frame, once the cards have been measured: a fit over
 * unmeasured cards would frame their corners only. Calls `fitted` after the fit; returns the
 * cancel function.
 */
function fitWhenMeasured(handle: CanvasHandle, fitted: () => void, framesLeft = 30): () => void {
  let frame = 0;
  const attempt = (left: number) => {
    frame = requestAnimationFrame(() => {
      const nodes = handle.getNodes();
      // No nodes yet is not "all measured": the project's cards may be a render away.
      const measured =
        nodes.length > 0 && nodes.every((node) => node.measured?.width && node.measured?.height);
      if (measured || left <= 0) {
        void handle.fitView({ padding: fitPadding(0.3) }).finally(fitted);
      } else attempt(left - 1);
    });
  };
  attempt(framesLeft);
  return () => cancelAnimationFrame(frame);
}

/** The project's services as cards on a pannable, zoomable canvas; made once for the page. */
export function ServiceCanvas(props: ServiceCanvasProps) {
  const { projectId, services, selectedServiceId } = props;
  const idle = projectId === CANVAS_UNSELECTED_ID;
  const [nodes, setNodes] = useState<ServiceFlowNode[]>([]);
  const [edges, setEdges] = useState<GradientFlowEdge[]>([]);
  const [instance, setInstance] = useState<CanvasHandle | null>(null);
  const [revision, setRevision] = useState(0);
  const shown = useRef<ShownNodes>({ projectId: null, nodes: [] });
  const dragged = useRef(false);
  const hydrated = useRef(false);
  const storedPositions = useCanvasStore((state) =>
    idle ? NO_POSITIONS : state.nodePositions[projectId],
  );
  const hasStoredLayout = storedPositions !== undefined && Object.keys(storedPositions).length > 0;

  // Drags and measurements change the shown nodes; the mirror lets saves read them at any time.
  useLayoutEffect(() => {
    shown.current = { ...shown.current, nodes };
  }, [nodes]);

  useEffect(() => {
    if (services.length === 0) {
      shown.current = { projectId, nodes: [] };
      setNodes([]);
      return;
    }
    // Another project's nodes are no base for this one: ids repeat across projects.
    const current = shown.current.projectId === projectId ? shown.current.nodes : [];
    const layout = useCanvasStore.getState();
    const result = buildNodes({
      services,
      current,
      selectedServiceId,
      storedPositions: layout.nodePositions[projectId],
      storedThemes: layout.nodeThemes[projectId],
      defaults: demoCanvasFor(projectId),
    });
    shown.current = { projectId, nodes: result.nodes };
    setNodes(result.nodes);
    setRevision((value) => value + 1);
    if (result.themesToStore) layout.setProjectThemes(projectId, result.themesToStore);
    if (!hydrated.current) {
      hydrated.current = true;
      console.info(
        [
          `[Keldora][Canvas] Hydrated node positions for project "${projectId}"`,
          ...positionLines(positionsOf(result.nodes)),
        ].join("\n"),
      );
    }
  }, [projectId, services, selectedServiceId]);

  useEffect(() => {
    if (!storedPositions || shown.current.projectId !== projectId) return;
    const next = applyStoredPositions(shown.current.nodes, storedPositions);
    if (next === shown.current.nodes) return;
    shown.current = { projectId, nodes: next };
    setNodes(next);
  }, [projectId, storedPositions]);

  // Edges follow the services' dependencies; the only state of their own is which is selected.
  const [selectedEdgeId, setSelectedEdgeId] = useState<string | null>(null);
  const themeKey = nodes.map((node) => `${node.id}=${node.data.themeId}`).join("\n");
  useEffect(() => {
    const themes = new Map(
      themeKey === ""
        ? []
        : themeKey.split("\n").map((entry) => entry.split("=") as [string, string]),
    );
    const chosen = demoCanvasFor(projectId)?.edgeGradients;
    setEdges(
      toFlowEdges(
        services,
        (id) => themes.get(id) as EdgeGradient | undefined,
        chosen,
        selectedEdgeId,
      ),
    );
  }, [projectId, services, themeKey, selectedEdgeId]);

  usePositionSaving({ projectId, idle, ready: instance !== null, shown, dragged, revision });

  // Until every pending fit has run the cards stay unseen: otherwise they show for a few frames
  // at the default scale and then jump, and a press made meanwhile lands where nothing is any more.
  const pendingFits = useRef(0);
  const [fitting, setFitting] = useState(true);
  const fitSoon = useCallback((handle: CanvasHandle) => {
    pendingFits.current += 1;
    setFitting(true);
    let done = false;
    const settle = () => {
      if (done) return;
      done = true;
      pendingFits.current -= 1;
      setFitting(pendingFits.current > 0);
    };
    const cancel = fitWhenMeasured(handle, settle);
    return () => {
      cancel();
      settle();
    };
  }, []);
  // Before paint: a project's cards must not show for one frame as if already fitted.
  useLayoutEffect(() => {
    if (!instance || !hasStoredLayout) return;
    return fitSoon(instance);
  }, [instance, projectId, hasStoredLayout, fitSoon]);

  const { onInit } = props;
  const handleInit = useCallback(
    (handle: CanvasHandle) => {
      setInstance(handle);
      onInit(handle);
      fitSoon(handle);
    },
    [onInit, fitSoon],
  );

  const onNodesChange = useCallback((changes: NodeChangeset<ServiceFlowNode>) => {
    setNodes((current) => changes.applyTo(current));
  }, []);
  const onEdgesChange = useCallback((changes: EdgeChangeset<GradientFlowEdge>) => {
    // Only selection is taken from the widget; the edges themselves come from the services.
    setEdges((current) => {
      const next = changes.applyTo(current);
      setSelectedEdgeId(next.find((edge) => edge.selected)?.id ?? null);
      return next;
    });
  }, []);

  const { onAddDependency, onRemoveDependency } = props;
  const onConnect = useCallback(
    (connection: Connection) => {
      if (connection.source === connection.target) return;
      onAddDependency(connection.source, connection.target);
    },
    [onAddDependency],
  );
  // Delete on a selected edge asks for the dependency to go; the edge itself goes when the
  // services say so. Cards are never deleted from the canvas.
  const onBeforeDelete = useCallback<OnBeforeDelete<ServiceFlowNode, GradientFlowEdge>>(
    async ({ edges: doomed }) => {
      // A key meant for an open sheet or dialog (Backspace on its button) is not for the canvas.
      if (isInOverlay(document.activeElement)) return false;
      for (const edge of doomed) onRemoveDependency(edge.source, edge.target);
      return false;
    },
    [onRemoveDependency],
  );

  const { gitInfo, usage, onSelectService, onServiceAction } = props;
  // One selection: the widget's own (a click, or Enter or Space on a focused card) is passed on
  // as the page's, which opens the service's sheet.
  const onNodeClick = useCallback(
    (_: React.MouseEvent, node: ServiceFlowNode) => onSelectService(node.id),
    [onSelectService],
  );
  // The widget calls this again whenever the function changes, with the selection it still
  // holds; a page selection made elsewhere (a card's Start, the sidebar) must not bring back the
  // sheet of the card clicked before. So the function stays the same and reads the page's
  // selection when called.
  const pageSelection = useRef(selectedServiceId);
  pageSelection.current = selectedServiceId;
  const onSelectionChange = useCallback(
    ({ nodes: chosen }: { nodes: ServiceFlowNode[] }) => {
      if (chosen.length === 1 && chosen[0].id !== pageSelection.current)
        onSelectService(chosen[0].id);
    },
    [onSelectService],
  );
  const callbacks = useMemo<CanvasCallbacks>(
    () => ({
      onAction: onServiceAction,
      onRemoveDependency,
      gitFor: (serviceId) =>
        gitInfo?.services.find((entry) => entry.serviceId === serviceId)?.git ?? null,
      usageFor: (serviceId) => usage.get(serviceId) ?? null,
    }),
    [gitInfo, usage, onSelectService, onServiceAction, onRemoveDependency],
  );

  return (
    <CanvasCallbacksContext.Provider value={callbacks}>
      <div
        data-slot="service-canvas"
        data-fitting={fitting || undefined}
        className="absolute inset-0 p-4"
        style={fitting ? UNSEEN : undefined}
      >
        <ReactFlow<ServiceFlowNode, GradientFlowEdge>
          className="service-canvas rounded-3xl"
          nodes={nodes}
          edges={edges}
          nodeTypes={NODE_TYPES}
          edgeTypes={EDGE_TYPES}
          onNodesChange={onNodesChange}
          onEdgesChange={onEdgesChange}
          onConnect={onConnect}
          onBeforeDelete={onBeforeDelete}
          onNodeClick={onNodeClick}
          selectNodesOnDrag={false}
          onSelectionChange={onSelectionChange}
          onNodeDragStop={() => {
            dragged.current = true;
          }}
          onInit={handleInit}
          defaultViewport={DEFAULT_VIEWPORT}
          minZoom={0.01}
          maxZoom={1.5}
          proOptions={PRO_OPTIONS}
          deleteKeyCode={DELETE_KEYS}
        >
          <EdgeGradients />
          <DotGrid />
          <Panel position="bottom-left" className="!m-4">
            <Tooltip>
              <TooltipTrigger asChild>
                <Button
                  type="button"
                  size="icon"
                  tone="glass"
                  variant="outline"
                  aria-label="Fit all nodes in view"
                  className="size-9"
                  onClick={() =>
                    void instance?.fitView({ padding: fitPadding(0.2), duration: 300 })
                  }
                >
                  <Focus aria-hidden />
                </Button>
              </TooltipTrigger>
              <TooltipContent side="right">Fit all nodes in view</TooltipContent>
            </Tooltip>
          </Panel>
        </ReactFlow>
      </div>
    </CanvasCallbacksContext.Provider>
  );
}
