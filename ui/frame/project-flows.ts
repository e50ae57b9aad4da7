// The frame's flows over the application state: opening and leaving projects, folding picker
// results into the list, and starting or stopping a whole project in dependency order. They
// read the latest state through `getState` after every wait, never values captured earlier,
// because the user may switch or close the project while a flow runs.

import { errorCode, type Project, type ProjectOption, type Service } from "@/client";
import type { AppState } from "@/state/app-store";
import { historyLogs } from "@/state/log-entries";
import {
  isProjectRunning,
  isUnderWay,
  markStartRequested,
  reconcileChanges,
  withoutPendingAction,
  type ServiceChange,
  type ServiceChanges,
} from "@/state/service-updates";
import { serviceAddress, type NodeActionId } from "@/canvas/node-actions";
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

/** A button on a toast: "Stop it". */
export interface ToastAction {
  label: string;
  onClick: () => void;
}

type Notify = (title: string, options?: { description?: string; action?: ToastAction }) => unknown;

export interface FrameFlowDeps {
  getState: () => FrameState;
  setState: (patch: Partial<FrameState>) => void;
  updateServiceEverywhere: (projectId: string, serviceId: string, change: ServiceChange) => void;
  updateServicesEverywhere: (projectId: string, changes: ServiceChanges) => void;
  confirmStopped: (projectId: string, serviceId: string) => Promise<void>;
  refreshGitInfo: (projectId: string) => Promise<void>;
  /** Reloads the picker's list (showing the loading note meanwhile). */
  loadProjects: () => Promise<void>;
  /** Drops the result of a list load still under way, which predates a creation or deletion. */
  abandonProjectLoads?: () => void;
  /** Centres the canvas on a service's node, when the canvas is there. */
  focusService: (serviceId: string) => void;
  isDesktopRuntime: boolean;
  startService: (projectId: string, serviceId: string) => Promise<void>;
  stopService: (projectId: string, serviceId: string) => Promise<void>;
  /** The core's running list; rejects when it could not be read (never "nothing runs"). */
  listRunningServices: (projectId: string) => Promise<string[]>;
  /** Opens an address with the system opener (the shell's, or the browser's without one). */
  openUrl?: (url: string) => Promise<void>;
  toast: Notify & { success: Notify; warning: Notify; error: Notify };
  /** Told which way a whole-stack run goes while it runs (null when it ends). */
  setOrchestration?: (direction: OrchestrationDirection | null) => void;
  sleep?: (ms: number) => Promise<void>;
}

/** Gap between two services of a demonstration launch, so the sequence can be seen. */
export const DEMO_START_GAP_MS = 160;
export const DEMO_STOP_GAP_MS = 140;

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

function errorText(error: unknown): string {
  if (typeof error === "string") return error.trim();
  if (error instanceof Error) return error.message.trim();
  return "";
}

const nameOf = (service: Service) => service.displayName || service.id;

/** Why a start or stop was refused: the core's text, and the kind when the core names one. */
export interface RequestFailure {
  text: string;
  code?: string;
}

/** The core's code for a start of a service that already runs or is on its way. */
export const ALREADY_RUNNING = "already-running";
/** The core's code for a start refused because the service's port is taken. */
export const PORT_IN_USE = "port-in-use";

/**
 * A running service the page knows of that listens on `service`'s numeric port: in the open
 * project's displayed list first (the freshest statuses), then in every loaded project.
 */
export function portHolder(
  state: Pick<FrameState, "activeProject" | "services" | "projectOptions">,
  projectId: string,
  service: Service,
): { projectId: string; service: Service } | null {
  if (typeof service.port !== "number") return null;
  const holds = (candidate: Service, candidateProject: string) =>
    candidate.status === "running" &&
    candidate.port === service.port &&
    !(candidateProject === projectId && candidate.id === service.id);
  const open = state.activeProject?.id;
  if (open) {
    const shown = state.services.find((candidate) => holds(candidate, open));
    if (shown) return { projectId: open, service: shown };
  }
  for (const { project } of state.projectOptions) {
    if (project.id === open) continue;
    const found = project.services.find((candidate) => holds(candidate, project.id));
    if (found) return { projectId: project.id, service: found };
  }
  return null;
}

export function createFrameFlows(deps: FrameFlowDeps) {
  const { getState, setState, toast } = deps;
  const sleep = deps.sleep ?? defaultSleep;
  // Projects with a whole-stack run under way, also after the user left them: a second run of
  // the same project would interleave its starts and stops with the first.
  const stackRuns = new Map<string, OrchestrationDirection>();

  const orchestrate = (direction: OrchestrationDirection | null) => {
    deps.setOrchestration?.(direction);
    setState({ isOrchestrating: direction !== null });
  };
  // Each opening or leaving bumps this, so a slow pre-fetch for a project the user has already
  // moved away from does not open it after all, and a whole-stack run that the user walked
  // away from stops touching the page.
  let navigation = 0;
  const leave = () => {
    navigation += 1;
    if (getState().isOrchestrating) orchestrate(null);
  };

  async function openProject(project: Project) {
    leave();
    const ticket = navigation;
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
    leave();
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
    deps.abandonProjectLoads?.();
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
    deps.abandonProjectLoads?.();
    setState({
      projectOptions: getState().projectOptions.filter((entry) => entry.project.id !== projectId),
    });
  }

  /**
   * Asks the core to start one service, marking it pending until the core's status event (or a
   * running-list reconciliation) settles it. Resolves with the failure, or null on success.
   */
  async function requestStart(
    projectId: string,
    serviceId: string,
  ): Promise<RequestFailure | null> {
    deps.updateServiceEverywhere(projectId, serviceId, markStartRequested);
    try {
      await deps.startService(projectId, serviceId);
      return null;
    } catch (error) {
      deps.updateServiceEverywhere(projectId, serviceId, withoutPendingAction);
      return {
        text: errorText(error) || "Unable to trigger service start.",
        code: errorCode(error),
      };
    }
  }

  /** As requestStart, for a stop; a successful request goes on to confirm the stop. */
  async function requestStop(projectId: string, serviceId: string): Promise<RequestFailure | null> {
    deps.updateServiceEverywhere(projectId, serviceId, (s) => ({ ...s, pendingAction: "stop" }));
    try {
      await deps.stopService(projectId, serviceId);
      void deps.confirmStopped(projectId, serviceId);
      return null;
    } catch (error) {
      deps.updateServiceEverywhere(projectId, serviceId, withoutPendingAction);
      return {
        text: errorText(error) || "Unable to trigger service stop.",
        code: errorCode(error),
      };
    }
  }

  /**
   * A refused start, with the core's text. When its port is taken by a service the page knows,
   * the toast offers to stop that one (found by port, never by reading the text).
   */
  function showStartFailure(
    title: string,
    projectId: string,
    service: Service,
    failure: RequestFailure,
  ) {
    const holder = failure.code === PORT_IN_USE ? portHolder(getState(), projectId, service) : null;
    toast.error(title, {
      description: failure.text,
      ...(holder && {
        action: {
          label: "Stop it",
          onClick: () => {
            void requestStop(holder.projectId, holder.service.id).then((stopFailure) => {
              if (stopFailure) {
                toast.error(`${nameOf(holder.service)} failed to stop`, {
                  description: stopFailure.text,
                });
              }
            });
          },
        },
      }),
    });
  }

  /** Without the core: the status changes at once. */
  function settleInDemo(projectId: string, serviceId: string, status: Service["status"]) {
    deps.updateServiceEverywhere(projectId, serviceId, (s) => ({
      ...withoutPendingAction(s),
      status,
    }));
  }

  /**
   * One whole-stack run. Once the user leaves the project, the run still asks the core for the
   * rest (a stop-all the user asked for should not leave services running), but it no longer
   * touches the page: no pending marks, flags or toasts about a project that is not shown.
   *
   * A launch only asks: the core starts what a service depends on itself and holds the service
   * until those are ready, so the page sends the starts in dependency order and waits for none.
   * A start refused because the service already runs (the core started it for a dependent
   * sent earlier) is what the launch wanted.
   */
  async function runStack(
    project: Project,
    order: Service[],
    direction: OrchestrationDirection,
  ): Promise<void> {
    const ticket = navigation;
    const shown = () => ticket === navigation && getState().activeProject?.id === project.id;
    const start = direction === "launch";
    const underWay = stackRuns.get(project.id);
    if (underWay) {
      const doing = underWay === "launch" ? "started" : "stopped";
      toast("A run is still under way", {
        description: `${project.name} is still being ${doing}; try again when it ends.`,
      });
      return;
    }
    stackRuns.set(project.id, direction);
    orchestrate(direction);
    if (start) toast("Launching services", { description: `Sequencing ${project.name} stack...` });
    else toast.warning("Stopping services", { description: `Draining ${project.name} stack...` });
    try {
      for (const service of order) {
        if (!shown()) {
          if (!deps.isDesktopRuntime) return;
          const request = start ? deps.startService : deps.stopService;
          await request(project.id, service.id).catch(() => {});
          continue;
        }
        if (deps.isDesktopRuntime) {
          const failure = start
            ? await requestStart(project.id, service.id)
            : await requestStop(project.id, service.id);
          if (failure === null || !shown()) continue;
          if (start && failure.code === ALREADY_RUNNING) continue;
          if (start)
            showStartFailure(`Failed to start ${nameOf(service)}`, project.id, service, failure);
          else toast.error(`Failed to stop ${nameOf(service)}`, { description: failure.text });
        } else {
          settleInDemo(project.id, service.id, start ? "running" : "stopped");
          await sleep(start ? DEMO_START_GAP_MS : DEMO_STOP_GAP_MS);
        }
      }
    } finally {
      stackRuns.delete(project.id);
      if (shown()) orchestrate(null);
    }
    if (!shown()) return;
    if (start) {
      toast.success(`${project.name} is live`, {
        description: "Services are starting; monitor logs for readiness.",
      });
    } else {
      toast.success(`${project.name} halted`, {
        description: "Shutdown requested for all services.",
      });
    }
  }

  async function launchAll() {
    const { activeProject: project, services } = getState();
    if (!project || services.length === 0) return;
    // A service under way (a long setup, a wait for its dependencies) is not started again.
    const pending = new Set(services.filter((s) => !isUnderWay(s)).map((s) => s.id));
    if (pending.size === 0) {
      toast("Services already running", {
        description: `${project.name} stack has no pending services.`,
      });
      return;
    }
    const order = dependencyOrder(services).filter((s) => pending.has(s.id));
    await runStack(project, order, "launch");
  }

  async function stopAll() {
    const { activeProject: project, services } = getState();
    if (!project || services.length === 0) return;
    const running = new Set(services.filter(isUnderWay).map((s) => s.id));
    if (running.size === 0) {
      toast("No running services", { description: `${project.name} stack is already stopped.` });
      return;
    }
    // Dependents go first, so nothing loses a dependency while it still runs.
    const order = dependencyOrder(services)
      .reverse()
      .filter((s) => running.has(s.id));
    await runStack(project, order, "stop");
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

  /** Selects a service without opening its sheet (the log panel and the card actions). */
  function selectOnly(serviceId: string) {
    setState({ selectedServiceId: serviceId });
  }

  /**
   * A chosen notification: the service's project (opened when another one is shown), the service
   * selected and centred, its logs open.
   */
  async function showServiceLogs(projectId: string, serviceId: string) {
    if (getState().activeProject?.id !== projectId) {
      const option = getState().projectOptions.find((entry) => entry.project.id === projectId);
      if (!option) return;
      await openProject(option.project);
      if (getState().activeProject?.id !== projectId) return;
    }
    if (!getState().services.some((service) => service.id === serviceId)) return;
    selectOnly(serviceId);
    setState({ logsOpen: true });
    deps.focusService(serviceId);
  }

  /** A card's button. Reads the latest services and project after every wait. */
  async function handleServiceAction(serviceId: string, action: NodeActionId) {
    const service = getState().services.find((s) => s.id === serviceId);
    if (!service) return;
    if (action === "logs") {
      selectOnly(serviceId);
      setState({ logsOpen: true });
      return;
    }
    if (action === "open") {
      const address = serviceAddress(service);
      if (!address) return;
      toast("Opening service", { description: address });
      await deps.openUrl?.(address).catch((error: unknown) => {
        console.error("[Keldora][App] Failed to open service address", error);
      });
      return;
    }
    const project = getState().activeProject;
    if (!project) return;
    const name = nameOf(service);
    if (!deps.isDesktopRuntime) {
      settleInDemo(project.id, serviceId, action === "start" ? "running" : "stopped");
      return;
    }
    if (action === "start") {
      const failure = await requestStart(project.id, serviceId);
      if (getState().activeProject?.id !== project.id) return;
      if (failure === null) selectOnly(serviceId);
      else showStartFailure(`${name} failed to start`, project.id, service, failure);
    } else {
      const failure = await requestStop(project.id, serviceId);
      if (failure !== null && getState().activeProject?.id === project.id) {
        toast.error(`${name} failed to stop`, { description: failure.text });
      }
    }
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
    selectOnly,
    handleServiceAction,
    requestStart,
    requestStop,
    showServiceLogs,
    focusService: deps.focusService,
  };
}

export type FrameFlows = ReturnType<typeof createFrameFlows>;
