// Changing which services a service depends on, from the canvas (an edge drawn or removed) or the
// service sheet: a cycle is refused before anything is sent, the whole new list is stored at
// once, and the open project takes the stored record; a failure leaves everything as it was.

import type { Service } from "@/client";
import { cycleText, findCycle } from "@/canvas/dependency-graph";

export type DependencyResult = { ok: true; service: Service } | { ok: false; error: string };

export interface DependencyFlowDeps {
  /** The open project's id and services, read at the time of the change. */
  current(): { projectId: string; services: readonly Service[] } | null;
  setDependencies(
    projectId: string,
    service: Service,
    dependsOn: readonly string[],
  ): Promise<DependencyResult>;
  replaceService(projectId: string, service: Service): void;
  showError(title: string, description: string): void;
}

/** The toast title of a refused cycle; the description names the cycle. */
export const CYCLE_TITLE = "That would make a dependency cycle";
export const DEPENDENCY_FAILURE_TITLE = "Dependencies not changed";
export const NOT_STORED_TEXT = "The core kept the earlier list.";

/**
 * The text naming the cycle that `dependsOn` would close for `serviceId`, or null when the list
 * can be stored.
 */
export function cycleRefusal(
  services: readonly Service[],
  serviceId: string,
  dependsOn: readonly string[],
): string | null {
  const cycle = findCycle(services, serviceId, dependsOn);
  return cycle ? cycleText(cycle, services) : null;
}

export function createDependencyFlows(deps: DependencyFlowDeps) {
  /** Stores `dependsOn` as `serviceId`'s whole list; true when it was stored. */
  async function change(serviceId: string, dependsOn: readonly string[]): Promise<boolean> {
    const open = deps.current();
    const service = open?.services.find((entry) => entry.id === serviceId);
    if (!open || !service) return false;
    const refusal = cycleRefusal(open.services, serviceId, dependsOn);
    if (refusal) {
      deps.showError(CYCLE_TITLE, refusal);
      return false;
    }
    const result = await deps.setDependencies(open.projectId, service, dependsOn);
    if (!result.ok) {
      deps.showError(DEPENDENCY_FAILURE_TITLE, result.error);
      return false;
    }
    if (deps.current()?.projectId === open.projectId) {
      deps.replaceService(open.projectId, result.service);
    }
    // A core that does not know the field answers with the record unchanged: say so rather
    // than let the drawn edge vanish without a word.
    const stored = new Set(result.service.dependsOn);
    if (stored.size !== new Set(dependsOn).size || dependsOn.some((id) => !stored.has(id))) {
      deps.showError(DEPENDENCY_FAILURE_TITLE, NOT_STORED_TEXT);
      return false;
    }
    return true;
  }

  const find = (serviceId: string) =>
    deps.current()?.services.find((entry) => entry.id === serviceId);

  return {
    change,
    add(serviceId: string, dependencyId: string) {
      const service = find(serviceId);
      if (!service || service.dependsOn.includes(dependencyId)) return Promise.resolve(false);
      return change(serviceId, [...service.dependsOn, dependencyId]);
    },
    remove(serviceId: string, dependencyId: string) {
      const service = find(serviceId);
      if (!service || !service.dependsOn.includes(dependencyId)) return Promise.resolve(false);
      return change(
        serviceId,
        service.dependsOn.filter((id) => id !== dependencyId),
      );
    },
  };
}

export type DependencyFlows = ReturnType<typeof createDependencyFlows>;
