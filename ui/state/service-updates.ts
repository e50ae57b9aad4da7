// A service is held in up to three places (the displayed `services`, the open project, and its
// entry in the picker's list). These pure functions change all copies together, and keep each
// untouched list and record identical, so unchanged cards do not redraw.

import type { Project, ProjectOption, Service } from "@/client";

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

/** Some service runs: the whole project is then offered to stop, not to launch. */
export function isProjectRunning(services: readonly Service[]): boolean {
  return services.some((service) => service.status === "running");
}

export function withoutPendingAction(service: Service): Service {
  const copy = { ...service };
  delete copy.pendingAction;
  return copy;
}

/** Sets the status and clears the pending action, unless both already hold. */
export function settleStatus(status: Service["status"]): ServiceChange {
  return (service) =>
    service.status === status && !service.pendingAction
      ? service
      : { ...withoutPendingAction(service), status };
}

/** The first status of a chain: the service is on its way up (a setup command may take long). */
export const STARTING_MESSAGE = "Starting service...";

/** The chain's first status: told by its phase; by its text only where no phase is sent. */
export function isStartingNote(
  status: Service["status"],
  message: unknown,
  phase?: unknown,
): boolean {
  if (typeof phase === "string") return phase === "starting";
  return status === "stopped" && typeof message === "string" && message.trim() === STARTING_MESSAGE;
}

/**
 * The "Starting service..." status keeps (or sets, for a start made elsewhere) the pending start:
 * while setup commands run, the card says the service is starting and Start stays disabled.
 */
export const markStarting: ServiceChange = (service) =>
  service.status === "stopped" && service.pendingAction === "start"
    ? service
    : { ...service, status: "stopped", pendingAction: "start" };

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
        changes[service.id] = settleStatus("running");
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
    const next = { ...withoutPendingAction(updated), status: current.status };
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
