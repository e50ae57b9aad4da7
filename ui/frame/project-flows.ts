// The frame's flows over the application state: opening and leaving projects, folding picker
// results into the list, and starting or stopping a whole project in dependency order. They
// read the latest state through `getState` after every wait, never values captured earlier,
// because the user may switch or close the project while a flow runs.

import type { Project, ProjectOption, Service } from "@/client";
import type { AppState } from "@/state/app-store";
import { historyLogs } from "@/state/log-entries";
import {
  reconcileChanges,
  withoutPendingAction,
  type ServiceChange,
  type ServiceChanges,
} from "@/state/service-updates";
import { dependencyOrder } from "./dependency-order";
import type { OrchestrationDirection } from "./orchestration";

// The part of the App state the flows read and write.
export type FrameState = Pick<
  AppState,
  | "projectOptions"
  | "activeProject"
  | "services"
  | "selectedServiceId"
  | "logsByService"
  | "gitInfo"
  | "isOrchestrating"
  | "logsOpen"
  | "paletteOpen"
  | "serviceSheetOpen"
  | "serviceSheetMode"
>;

type Notify = (title: string, options?: { description?: string }) => unknown;

export interface FrameFlowDeps {
  getState: () => FrameState;
  setState: (patch: Partial<FrameState>) => void;
  updateServiceEverywhere: (projectId: string, serviceId: string, change: ServiceChange) => void;
  updateServicesEverywhere: (projectId: string, changes: ServiceChanges) => void;
  confirmStopped: (projectId: string, serviceId: string) => Promise<void>;
  refreshGitInfo: (projectId: string) => Promise<void>;
  /** Reloads the picker's list (showing the loading note meanwhile). */
  loadProjects: () => Promise<void>;
  /** Centres the canvas on a service's node, when the canvas is there. */
  focusService: (serviceId: string) => void;
  isDesktopRuntime: boolean;
  startService: (projectId: string, serviceId: string) => Promise<void>;
  stopService: (projectId: string, serviceId: string) => Promise<void>;
  listRunningServices: (projectId: string) => Promise<string[]>;
  toast: Notify & { success: Notify; warning: Notify; error: Notify };
  /** Told which way a whole-stack run goes while it runs (null when it ends). */
  setOrchestration?: (direction: OrchestrationDirection | null) => void;
  sleep?: (ms: number) => Promise<void>;
}

/** Gap between two services of a demonstration launch, so the sequence can be seen. */
export const DEMO_START_GAP_MS = 160;
export const DEMO_STOP_GAP_MS = 140;

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function isProjectRunning(services: readonly Service[]): boolean {
  return services.length > 0 && services.every((service) => service.status === "running");
}

function errorText(error: unknown): string {
  if (typeof error === "string") return error.trim();
  if (error instanceof Error) return error.message.trim();
  return "";
}

const nameOf = (service: Service) => service.displayName || service.id;

export function createFrameFlows(deps: FrameFlowDeps) {
  const { getState, setState, toast } = deps;
  const sleep = deps.sleep ?? defaultSleep;
  const orchestrate = (direction: OrchestrationDirection | null) => {
    deps.setOrchestration?.(direction);
    setState({ isOrchestrating: direction !== null });
  };
  // Each opening or leaving bumps this, so a slow pre-fetch for a project the user has already
  // moved away from does not open it after all.
  let navigation = 0;

  async function openProject(project: Project) {
    const ticket = ++navigation;
    let services = project.services.map((service) => ({ ...service }));
    if (deps.isDesktopRuntime) {
      try {
        const running = await deps.listRunningServices(project.id);
        const changes = reconcileChanges(services, running);
        services = services.map((service) => changes[service.id]?.(service) ?? service);
      } catch (error) {
        console.error("[Keldora][App] Failed to pre-fetch running services", error);
      }
      if (ticket !== navigation) return;
    }
    setState({
      activeProject: project,
      services,
      logsByService: historyLogs(project.logs),
      selectedServiceId: null,
      logsOpen: false,
      paletteOpen: false,
      serviceSheetOpen: false,
      serviceSheetMode: "create",
    });
    void deps.refreshGitInfo(project.id);
    toast.success(`${project.name} loaded`, {
      description: "Canvas ready. Choose a service to inspect details.",
    });
  }

  function returnToProjects() {
    navigation += 1;
    setState({
      activeProject: null,
      services: [],
      selectedServiceId: null,
      logsByService: {},
      gitInfo: null,
      logsOpen: false,
      paletteOpen: false,
      serviceSheetOpen: false,
      serviceSheetMode: "create",
    });
    void deps.loadProjects();
    toast("Back to projects", { description: "Select a stack to orchestrate." });
  }

  function handleProjectCreated(option: ProjectOption) {
    const options = getState().projectOptions;
    const index = options.findIndex((entry) => entry.project.id === option.project.id);
    setState({
      projectOptions:
        index >= 0
          ? options.map((entry, i) => (i === index ? option : entry))
          : [option, ...options],
    });
    return openProject(option.project);
  }

  function handleProjectDeleted(projectId: string) {
    setState({
      projectOptions: getState().projectOptions.filter((entry) => entry.project.id !== projectId),
    });
  }

  async function launchAll() {
    const { activeProject: project, services } = getState();
    if (!project || services.length === 0) return;
    const pending = new Set(services.filter((s) => s.status !== "running").map((s) => s.id));
    if (pending.size === 0) {
      toast("Services already running", {
        description: `${project.name} stack has no pending services.`,
      });
      return;
    }
    orchestrate("launch");
    toast("Launching services", { description: `Sequencing ${project.name} stack...` });
    try {
      for (const service of dependencyOrder(services).filter((s) => pending.has(s.id))) {
        if (deps.isDesktopRuntime) {
          deps.updateServiceEverywhere(project.id, service.id, (s) => ({
            ...s,
            pendingAction: "start",
          }));
          try {
            await deps.startService(project.id, service.id);
          } catch (error) {
            deps.updateServiceEverywhere(project.id, service.id, withoutPendingAction);
            toast.error(`Failed to start ${nameOf(service)}`, {
              description: errorText(error) || "Unable to trigger service start.",
            });
          }
        } else {
          deps.updateServiceEverywhere(project.id, service.id, (s) => ({
            ...withoutPendingAction(s),
            status: "running",
          }));
          await sleep(DEMO_START_GAP_MS);
        }
      }
    } finally {
      orchestrate(null);
    }
    toast.success(`${project.name} is live`, {
      description: "Services are starting; monitor logs for readiness.",
    });
  }

  async function stopAll() {
    const { activeProject: project, services } = getState();
    if (!project || services.length === 0) return;
    const running = new Set(services.filter((s) => s.status === "running").map((s) => s.id));
    if (running.size === 0) {
      toast("No running services", { description: `${project.name} stack is already stopped.` });
      return;
    }
    // Dependents go first, so nothing loses a dependency while it still runs.
    const order = dependencyOrder(services)
      .reverse()
      .filter((s) => running.has(s.id));
    orchestrate("stop");
    toast.warning("Stopping services", { description: `Draining ${project.name} stack...` });
    try {
      for (const service of order) {
        if (deps.isDesktopRuntime) {
          deps.updateServiceEverywhere(project.id, service.id, (s) => ({
            ...s,
            pendingAction: "stop",
          }));
          try {
            await deps.stopService(project.id, service.id);
            void deps.confirmStopped(project.id, service.id);
          } catch (error) {
            deps.updateServiceEverywhere(project.id, service.id, withoutPendingAction);
            toast.error(`Failed to stop ${nameOf(service)}`, {
              description: errorText(error) || "Unable to trigger service stop.",
            });
          }
        } else {
          deps.updateServiceEverywhere(project.id, service.id, (s) => ({
            ...withoutPendingAction(s),
            status: "stopped",
          }));
          await sleep(DEMO_STOP_GAP_MS);
        }
      }
    } finally {
      orchestrate(null);
    }
    toast.success(`${project.name} halted`, {
      description: "Shutdown requested for all services.",
    });
  }

  function toggleProjectRun() {
    const { activeProject, isOrchestrating, services } = getState();
    if (!activeProject || isOrchestrating) return;
    return isProjectRunning(services) ? stopAll() : launchAll();
  }

  /** Selects a service; a service of the open project also opens its sheet for editing. */
  function selectService(serviceId: string) {
    const known = getState().services.some((service) => service.id === serviceId);
    setState(
      known
        ? { selectedServiceId: serviceId, serviceSheetMode: "edit", serviceSheetOpen: true }
        : { selectedServiceId: serviceId },
    );
  }

  return {
    openProject,
    returnToProjects,
    handleProjectCreated,
    handleProjectDeleted,
    launchAll,
    stopAll,
    toggleProjectRun,
    selectService,
    focusService: deps.focusService,
  };
}

export type FrameFlows = ReturnType<typeof createFrameFlows>;
