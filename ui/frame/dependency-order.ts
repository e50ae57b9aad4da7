import type { Service } from "../client/types";

/**
 * Orders services so that each comes after the services it depends on, keeping list order
 * wherever dependencies allow. A cycle (including a service that depends on itself) is cut where
 * the walk meets a service already on its path, so every service still appears exactly once;
 * dependencies on ids outside the list are ignored.
 */
export function dependencyOrder<T extends Pick<Service, "id" | "dependsOn">>(
  services: readonly T[],
): T[] {
  const byId = new Map<string, T>();
  for (const service of services) {
    if (!byId.has(service.id)) byId.set(service.id, service);
  }
  const finished = new Set<string>();
  const onPath = new Set<string>();
  const order: T[] = [];

  const visit = (service: T) => {
    if (finished.has(service.id) || onPath.has(service.id)) return;
    onPath.add(service.id);
    for (const dependencyId of service.dependsOn ?? []) {
      const dependency = byId.get(dependencyId);
      if (dependency) visit(dependency);
    }
    onPath.delete(service.id);
    finished.add(service.id);
    order.push(service);
  };

  for (const service of services) visit(service);
  return order;
}
