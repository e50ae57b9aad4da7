// The services' dependencies as a graph: the canvas's edges, the cycle check that guards every
// change, and the lists sent to the core when an edge is drawn or removed. An edge runs from the
// dependent (source) to the service it depends on (target), the order the cards are stacked in.

import type { Service } from "@/client";

export interface DependencyEdge {
  /** "source->target"; unique, as a service lists a dependency once. */
  id: string;
  source: string;
  target: string;
}

export const edgeId = (source: string, target: string) => `${source}->${target}`;

/** One edge per listed dependency on another service of the list; unknown ids draw nothing. */
export function dependencyEdges(services: readonly Pick<Service, "id" | "dependsOn">[]) {
  const ids = new Set(services.map((service) => service.id));
  const edges: DependencyEdge[] = [];
  for (const service of services) {
    for (const target of new Set(service.dependsOn)) {
      if (target === service.id || !ids.has(target)) continue;
      edges.push({ id: edgeId(service.id, target), source: service.id, target });
    }
  }
  return edges;
}

/**
 * The cycle that giving `serviceId` the dependencies `dependsOn` would close, as the ids along it
 * with the first repeated at the end ("api", "worker", "api"), or null when there is none.
 */
export function findCycle(
  services: readonly Pick<Service, "id" | "dependsOn">[],
  serviceId: string,
  dependsOn: readonly string[],
): string[] | null {
  const graph = new Map<string, readonly string[]>(
    services.map((service) => [service.id, service.dependsOn]),
  );
  graph.set(serviceId, dependsOn);
  // Breadth-first from the changed service, so the cycle named is a shortest one through it.
  const cameFrom = new Map<string, string>();
  const queue = [serviceId];
  for (let head = 0; head < queue.length; head++) {
    const id = queue[head];
    for (const next of graph.get(id) ?? []) {
      if (next === serviceId) {
        const cycle = [next, id];
        for (let at = id; at !== serviceId;) cycle.push((at = cameFrom.get(at)!));
        return cycle.reverse();
      }
      if (cameFrom.has(next) || !graph.has(next)) continue;
      cameFrom.set(next, id);
      queue.push(next);
    }
  }
  return null;
}

/** The services' display text of a cycle: "api → worker → api". */
export function cycleText(cycle: readonly string[], services: readonly Service[]): string {
  const name = (id: string) => {
    const service = services.find((entry) => entry.id === id);
    return service?.displayName || service?.name || id;
  };
  return cycle.map(name).join(" → ");
}
