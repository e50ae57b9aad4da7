import * as React from "react";
import type { StoreApi } from "zustand/vanilla";
import { fitPadding } from "@/canvas/fit-padding";
import { client } from "@/client";
import type { AppStore } from "@/state";
import { pageNotifier } from "@/notify/page-notifier";
import { toast } from "../primitives/toaster";
import { orchestrationStore } from "./orchestration";
import { createDependencyFlows, type DependencyFlows } from "./dependency-flows";
import { createFrameFlows, type FrameFlows } from "./project-flows";

/** Animates the canvas to one service's node, when the canvas and the node are there. */
export function focusServiceOn(store: StoreApi<AppStore>, serviceId: string) {
  const canvas = store.getState().canvasInstance;
  if (!canvas?.getNode(serviceId)) return;
  void canvas.fitView({ nodes: [{ id: serviceId }], padding: fitPadding(0.4), duration: 450 });
}

/** The shell's opener in the window and web mode; the browser's own without the desktop runtime. */
async function openUrl(url: string): Promise<void> {
  if (client.isDesktopRuntime) {
    const shell = await import("@/client/shell");
    await shell.openUrl(url);
  } else {
    window.open(url, "_blank", "noopener,noreferrer");
  }
}

/** The frame's flows bound to the page's App store, made once per store. */
export function useFrameFlows(store: StoreApi<AppStore>): FrameFlows {
  return React.useMemo(() => {
    const actions = () => store.getState().actions;
    return createFrameFlows({
      getState: store.getState,
      setState: (patch) => actions().patch(patch),
      updateServiceEverywhere: (...args) => actions().updateServiceEverywhere(...args),
      updateServicesEverywhere: (...args) => actions().updateServicesEverywhere(...args),
      confirmStopped: (...args) => actions().confirmStopped(...args),
      refreshGitInfo: (projectId) => actions().refreshGitInfo(projectId),
      loadProjects: () => actions().loadProjects(),
      abandonProjectLoads: () => actions().abandonProjectLoads(),
      focusService: (serviceId) => focusServiceOn(store, serviceId),
      isDesktopRuntime: client.isDesktopRuntime,
      startService: client.startService,
      stopService: (projectId, serviceId) => {
        // The end that follows is this stop, not a crash to notify about.
        pageNotifier.stopRequested(projectId, serviceId);
        return client.stopService(projectId, serviceId);
      },
      listRunningServices: client.listRunningServicesOrThrow,
      openUrl,
      toast,
      setOrchestration: (direction) => orchestrationStore.setState({ direction }),
    });
  }, [store]);
}

/** Dependency changes bound to the page's App store and client, made once per store. */
export function useDependencyFlows(store: StoreApi<AppStore>): DependencyFlows {
  return React.useMemo(
    () =>
      createDependencyFlows({
        current: () => {
          const { activeProject, services } = store.getState();
          return activeProject ? { projectId: activeProject.id, services } : null;
        },
        setDependencies: client.setDependencies,
        replaceService: (projectId, service) =>
          store.getState().actions.replaceService(projectId, service),
        showError: (title, description) => toast.error(title, { description }),
      }),
    [store],
  );
}
