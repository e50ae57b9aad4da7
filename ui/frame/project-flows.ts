// The frame's flows over the application state: opening and leaving projects, folding picker
// results into the list, and starting or stopping a whole project in dependency order. They
// read the latest state through `getState` after every wait, never values captured earlier,
// because the user may switch or close the project while a flow runs.

import {
  errorCode,
  type Project,
  type ProjectOption,
  type Service,
  type ServiceStatus,
} from "@/client";
import type { AppState } from "@/state/app-store";
import { historyLogs } from "@/state/log-entries";
import {
  isUnderWay,
  markStartRequested,
  reconcileChanges,
  withoutPendingAction,
  type ServiceChange,
  type ServiceChanges,
} from "@/state/service-updates";
import { serviceAddress } from "@/canvas/node-actions";
import type { ActionResult } from "@/actions/action-table";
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
  /**
   * Ask for a start or a stop. An answer with a status settles the service at once (a source
   * without status events, as the demonstration store); without one, the status events do.
   */
  startService: (projectId: string, serviceId: string) => Promise<ServiceStatus | void>;
  stopService: (projectId: string, serviceId: string) => Promise<ServiceStatus | void>;
  /** The core's running list; rejects when it could not be read (never "nothing runs"). */
  listRunningServices: (projectId: string) => Promise<string[]>;
  /** Opens an address with the system opener (the shell's, or the browser's without one). */
  openUrl?: (url: string) => Promise<void>;
  toast: Notify & { success: Notify; warning: Notify; error: Notify };
  /** Told which way a whole-stack run goes while it runs (null when it ends). */
  setOrchestration?: (direction: OrchestrationDirection | null) => void;
}

const OK: ActionResult = { ok: true };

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

  /** A request answered with the service's status: it holds from now on. */
  function settle(projectId: string, serviceId: string, status: ServiceStatus | void) {
    if (!status) return;
    deps.updateServiceEverywhere(projectId, serviceId, (s) => ({
      ...withoutPendingAction(s),
      status,
    }));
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
      settle(projectId, serviceId, await deps.startService(projectId, serviceId));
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
      settle(projectId, serviceId, await deps.stopService(projectId, serviceId));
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
   * The way out of a refused start: when its port is taken by a service the page knows, the
   * toast offers to stop that one (found by port, never by reading the text).
   */
  function startFailureOffer(
    projectId: string,
    service: Service,
    failure: RequestFailure,
  ): ToastAction | undefined {
    const holder = failure.code === PORT_IN_USE ? portHolder(getState(), projectId, service) : null;
    if (!holder) return undefined;
    return {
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
    };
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
  ): Promise<ActionResult> {
    const ticket = navigation;
    const shown = () => ticket === navigation && getState().activeProject?.id === project.id;
    const start = direction === "launch";
    const underWay = stackRuns.get(project.id);
    if (underWay) {
      const doing = underWay === "launch" ? "started" : "stopped";
      toast("A run is still under way", {
        description: `${project.name} is still being ${doing}; try again when it ends.`,
      });
      return { ok: false, message: `${project.name} is still being ${doing}.`, reported: true };
    }
    stackRuns.set(project.id, direction);
    orchestrate(direction);
    if (start) toast("Launching services", { description: `Sequencing ${project.name} stack...` });
    else toast.warning("Stopping services", { description: `Draining ${project.name} stack...` });
    // Each failure is shown as it comes, naming its service.
    const failures: string[] = [];
    const result = (): ActionResult =>
      failures.length === 0 ? OK : { ok: false, message: failures.join("\n"), reported: true };
    try {
      for (const service of order) {
        if (!shown()) {
          const request = start ? deps.startService : deps.stopService;
          await request(project.id, service.id).catch(() => {});
          continue;
        }
        const failure = start
          ? await requestStart(project.id, service.id)
          : await requestStop(project.id, service.id);
        if (failure === null || !shown()) continue;
        if (start && failure.code === ALREADY_RUNNING) continue;
        failures.push(failure.text);
        const offer = start ? startFailureOffer(project.id, service, failure) : undefined;
        toast.error(`Failed to ${start ? "start" : "stop"} ${nameOf(service)}`, {
          description: failure.text,
          ...(offer && { action: offer }),
        });
      }
    } finally {
      stackRuns.delete(project.id);
      if (shown()) orchestrate(null);
    }
    if (!shown()) return result();
    if (start) {
      toast.success(`${project.name} is live`, {
        description: "Services are starting; monitor logs for readiness.",
      });
    } else {
      toast.success(`${project.name} halted`, {
        description: "Shutdown requested for all services.",
      });
    }
    return result();
  }

  async function launchAll(): Promise<ActionResult> {
    const { activeProject: project, services } = getState();
    if (!project || services.length === 0) return OK;
    // A service under way (a long setup, a wait for its dependencies) is not started again.
    const pending = new Set(services.filter((s) => !isUnderWay(s)).map((s) => s.id));
    if (pending.size === 0) {
      toast("Services already running", {
        description: `${project.name} stack has no pending services.`,
      });
      return OK;
    }
    const order = dependencyOrder(services).filter((s) => pending.has(s.id));
    return runStack(project, order, "launch");
  }

  async function stopAll(): Promise<ActionResult> {
    const { activeProject: project, services } = getState();
    if (!project || services.length === 0) return OK;
    const running = new Set(services.filter(isUnderWay).map((s) => s.id));
    if (running.size === 0) {
      toast("No running services", { description: `${project.name} stack is already stopped.` });
      return OK;
    }
    // Dependents go first, so nothing loses a dependency while it still runs.
    const order = dependencyOrder(services)
      .reverse()
      .filter((s) => running.has(s.id));
    return runStack(project, order, "stop");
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
    showLogs(serviceId);
    deps.focusService(serviceId);
  }

  /** Opens a service's log panel, selecting it without opening its sheet. */
  function showLogs(serviceId: string) {
    selectOnly(serviceId);
    setState({ logsOpen: true });
  }

  /** Shows the service's address and opens it; a service without a numeric port has none. */
  async function openAddress(serviceId: string): Promise<ActionResult> {
    const service = getState().services.find((s) => s.id === serviceId);
    const address = service && serviceAddress(service);
    if (!address) return { ok: false, message: "This service has no address to open." };
    toast("Opening service", { description: address });
    try {
      await deps.openUrl?.(address);
      return OK;
    } catch (error) {
      console.error("[Keldora][App] Failed to open service address", error);
      return { ok: false, message: errorText(error) || `${address} could not be opened.` };
    }
  }

  /** The open project's service; null when there is nothing to act on. */
  function target(serviceId: string) {
    const service = getState().services.find((s) => s.id === serviceId);
    const project = getState().activeProject;
    return service && project ? { service, project } : null;
  }

  /** Starts one service; a success selects it. Reads the latest project after the wait. */
  async function start(serviceId: string): Promise<ActionResult> {
    const found = target(serviceId);
    if (!found) return OK;
    const { project, service } = found;
    const failure = await requestStart(project.id, serviceId);
    if (getState().activeProject?.id !== project.id) return OK;
    if (failure === null) {
      selectOnly(serviceId);
      return OK;
    }
    const offer = startFailureOffer(project.id, service, failure);
    return { ok: false, message: failure.text, ...(offer && { offer }) };
  }

  async function stop(serviceId: string): Promise<ActionResult> {
    const found = target(serviceId);
    if (!found) return OK;
    const { project } = found;
    const failure = await requestStop(project.id, serviceId);
    if (failure === null || getState().activeProject?.id !== project.id) return OK;
    return { ok: false, message: failure.text };
  }

  /**
   * Stops a service, waits until the core no longer lists it, then starts it again. The core
   * has no restart of its own: a start while the old run still winds down would be refused.
   */
  async function restart(serviceId: string): Promise<ActionResult> {
    const found = target(serviceId);
    if (!found) return OK;
    const { project } = found;
    const failure = await requestStop(project.id, serviceId);
    if (failure !== null) return { ok: false, message: failure.text };
    await deps.confirmStopped(project.id, serviceId);
    if (getState().activeProject?.id !== project.id) return OK;
    return start(serviceId);
  }

  return {
    openProject,
    returnToProjects,
    handleProjectCreated,
    handleProjectDeleted,
    launchAll,
    stopAll,
    selectService,
    selectOnly,
    start,
    stop,
    restart,
    showLogs,
    openAddress,
    requestStart,
    requestStop,
    showServiceLogs,
    focusService: deps.focusService,
  };
}

export type FrameFlows = ReturnType<typeof createFrameFlows>;
