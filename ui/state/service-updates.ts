// A service is held in up to three places (the displayed `services`, the open project, and its
// entry in the picker's list). These pure functions change all copies together, and keep each
// untouched list and record identical, so unchanged cards do not redraw.

import type { Project, ProjectOption, RunState, Service, ServiceStatusEvent } from "@/client";

export type ServiceChange = (service: Service) => Service;
export type ServiceChanges = Record<string, ServiceChange>;

export interface ServiceCopies {
  services: Service[];
  activeProject: Project | null;
  projectOptions: ProjectOption[];
}

function applyToList(list: Service[], changes: ServiceChanges): Service[] {
  let changed = false;
  const next = list.map((service) => {
    const change = Object.hasOwn(changes, service.id) ? changes[service.id] : undefined;
    if (!change) return service;
    const updated = change(service);
    if (updated !== service) changed = true;
    return updated;
  });
  return changed ? next : list;
}

/**
 * The copies after applying `changes` (by service id) to the services of `projectId`. The
 * displayed `services` are only touched while that project is the open one: service ids are
 * unique within a project only, so a late change for a project the user has left must not land
 * on a namesake in the one now open.
 */
export function applyServiceChanges(
  state: ServiceCopies,
  projectId: string,
  changes: ServiceChanges,
): ServiceCopies {
  const isOpen = state.activeProject?.id === projectId;
  const services = isOpen ? applyToList(state.services, changes) : state.services;

  let activeProject = state.activeProject;
  if (activeProject && isOpen) {
    const list = applyToList(activeProject.services, changes);
    if (list !== activeProject.services) activeProject = { ...activeProject, services: list };
  }

  let optionsChanged = false;
  const options = state.projectOptions.map((option) => {
    if (option.project.id !== projectId) return option;
    const list = applyToList(option.project.services, changes);
    if (list === option.project.services) return option;
    optionsChanged = true;
    return { ...option, project: { ...option.project, services: list } };
  });

  return {
    services,
    activeProject,
    projectOptions: optionsChanged ? options : state.projectOptions,
  };
}

const LIVE_PHASES: ReadonlySet<string> = new Set([
  "waiting",
  "starting",
  "setup",
  "checking",
  "running",
  "error",
  "restarting",
]);

/**
 * The service runs or is on its way: a process, a wait for its dependencies, a restart to come,
 * or a start the page asked for. Stop has something to end.
 */
export function isUnderWay(service: Service): boolean {
  if (service.status === "running" || service.pendingAction === "start") return true;
  return service.run !== undefined && LIVE_PHASES.has(service.run.phase);
}

/** Some service is under way: the whole project is then offered to stop, not to launch. */
export function isProjectRunning(services: readonly Service[]): boolean {
  return services.some(isUnderWay);
}

export function withoutPendingAction(service: Service): Service {
  const copy = { ...service };
  delete copy.pendingAction;
  return copy;
}

/**
 * Sets the status and clears the pending action, unless both already hold. What the last event
 * said about the run goes with them: the status now comes from elsewhere (a running list, a
 * core without phases).
 */
export function settleStatus(status: Service["status"]): ServiceChange {
  return (service) => {
    if (service.status === status && !service.pendingAction) return service;
    const next = { ...withoutPendingAction(service), status };
    delete next.run;
    return next;
  };
}

/** A start the user asked for: pending until the core's events settle it, the last run forgotten. */
export const markStartRequested: ServiceChange = (service) => {
  const next: Service = { ...service, pendingAction: "start" };
  delete next.run;
  return next;
};

/** The run as a status event with a phase tells it; undefined for an event without one. */
export function runOf(event: ServiceStatusEvent): RunState | undefined {
  if (event.phase === undefined) return undefined;
  const run: RunState = { phase: event.phase };
  if (event.detail !== undefined) run.detail = event.detail;
  if (event.step !== undefined) run.step = event.step;
  if (event.steps !== undefined) run.steps = event.steps;
  if (event.restarts !== undefined) run.restarts = event.restarts;
  if (event.retryInMs !== undefined) run.retryInMs = event.retryInMs;
  const message = event.message?.trim();
  if (message) run.message = message;
  return run;
}

/**
 * What a status event does to its service. With a phase: the status and the run as told; the
 * first steps of a run (starting, setup) keep a pending start, or set it for a start made
 * elsewhere, so Start and Stop stay held while a long setup runs; any other phase settles the
 * pending action. Without a phase, the status is all there is. Message texts are for people:
 * nothing here reads them.
 */
export function statusEventChange(event: ServiceStatusEvent): ServiceChange {
  const run = runOf(event);
  if (!run) return settleStatus(event.status);
  const status = event.status;
  if (run.phase === "starting" || run.phase === "setup") {
    return (service) => ({ ...service, status, pendingAction: "start", run });
  }
  return (service) => ({ ...withoutPendingAction(service), status, run });
}

/**
 * The changes that align displayed services with the core's list of running ones: a listed
 * service becomes "running"; an unlisted one that looked running or had an action under way
 * becomes "stopped" (a "degraded" one stays "degraded"); pending actions are cleared.
 */
export function reconcileChanges(
  services: readonly Service[],
  runningIds: readonly string[],
): ServiceChanges {
  const running = new Set(runningIds);
  const changes: ServiceChanges = {};
  for (const service of services) {
    if (running.has(service.id)) {
      if (service.status !== "running" || service.pendingAction) {
        // Listed is only "its chain is alive": a run still in its setup or readiness check keeps
        // its phase, which only the run's own events move on.
        const run = service.run;
        changes[service.id] =
          run && run.phase !== "ended" && run.phase !== "error"
            ? (s) => ({ ...settleStatus("running")(s), run })
            : settleStatus("running");
      }
    } else if (service.status === "running" || service.pendingAction) {
      changes[service.id] = settleStatus(service.status === "degraded" ? "degraded" : "stopped");
    }
  }
  return changes;
}

/**
 * The copies with `service` added to `projectId`: at the end of each list, or in place of a
 * record with the same id (a creation answered twice must not show two cards).
 */
export function addServiceEverywhere(
  state: ServiceCopies,
  projectId: string,
  service: Service,
): ServiceCopies {
  const add = (list: Service[]) =>
    list.some((s) => s.id === service.id)
      ? list.map((s) => (s.id === service.id ? service : s))
      : [...list, service];
  const isOpen = state.activeProject?.id === projectId;
  return {
    services: isOpen ? add(state.services) : state.services,
    activeProject:
      state.activeProject && isOpen
        ? { ...state.activeProject, services: add(state.activeProject.services) }
        : state.activeProject,
    projectOptions: state.projectOptions.map((option) =>
      option.project.id === projectId
        ? { ...option, project: { ...option.project, services: add(option.project.services) } }
        : option,
    ),
  };
}

/**
 * The edited record in place of the old one. The status and the pending action stay those shown:
 * they follow the core's events, and an edit that was answered while a start was under way must
 * not bring back the status the record was read with.
 */
export function replaceServiceChange(updated: Service): ServiceChange {
  return (current) => {
    const next: Service = { ...withoutPendingAction(updated), status: current.status };
    delete next.run;
    if (current.run) next.run = current.run;
    return current.pendingAction ? { ...next, pendingAction: current.pendingAction } : next;
  };
}

/** The copies without the service `serviceId` of `projectId`. */
export function removeServiceEverywhere(
  state: ServiceCopies,
  projectId: string,
  serviceId: string,
): ServiceCopies {
  const remove = (list: Service[]) => {
    const next = list.filter((s) => s.id !== serviceId);
    return next.length === list.length ? list : next;
  };
  const isOpen = state.activeProject?.id === projectId;
  return {
    services: isOpen ? remove(state.services) : state.services,
    activeProject:
      state.activeProject && isOpen
        ? { ...state.activeProject, services: remove(state.activeProject.services) }
        : state.activeProject,
    projectOptions: state.projectOptions.map((option) => {
      if (option.project.id !== projectId) return option;
      const services = remove(option.project.services);
      return services === option.project.services
        ? option
        : { ...option, project: { ...option.project, services } };
    }),
  };
}
