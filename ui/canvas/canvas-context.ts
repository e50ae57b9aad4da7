import { createContext, useContext } from "react";
import type { GitInfo, ServiceUsage } from "@/client";
import type { NodeActionId } from "./node-actions";

export interface CanvasCallbacks {
  onAction(serviceId: string, action: NodeActionId): void;
  /** Asks for `serviceId` to no longer depend on `dependencyId`. */
  onRemoveDependency(serviceId: string, dependencyId: string): void;
  /** The service's git entry in the open project's record, when there is one. */
  gitFor(serviceId: string): GitInfo | null;
  /** What the service costs, while it runs and a reading exists. */
  usageFor(serviceId: string): ServiceUsage | null;
}

// Callbacks travel beside the nodes rather than in their data, so a new handler never counts
// as a changed node.
export const CanvasCallbacksContext = createContext<CanvasCallbacks | null>(null);

export function useCanvasCallbacks(): CanvasCallbacks {
  const callbacks = useContext(CanvasCallbacksContext);
  if (!callbacks) throw new Error("useCanvasCallbacks must be used inside the service canvas");
  return callbacks;
}
