// The in-memory project list used without the desktop runtime. It starts as a normalised copy
// of DEMO_PROJECT_OPTIONS, is never written anywhere (a reload restores the built-in data), and
// hands out copies only, so screens can change what they hold without touching the store.

import { DEMO_PROJECT_OPTIONS } from "./demo-data";
import { uniqueDemoId } from "./demo-ids";
import { queryDemoLogs } from "./demo-logs";
import { deepCopy, normalizeProjectOption, normalizeService } from "./normalize";
import type { LogPage, LogQuery, ProjectOption, Service, ServiceStatus } from "./types";

/**
 * How long a demonstration service takes to start or to stop: long enough that a whole-stack run
 * can be followed card by card.
 */
export const DEMO_START_MS = 160;
export const DEMO_STOP_MS = 140;

const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Arguments of a new service, already trimmed and checked by the client. */
export interface DemoServiceInput {
  name: string;
  description: string;
  commands: string[];
  directory?: string;
  port?: string;
}

export function demoProjectOptions(): ProjectOption[] {
  return DEMO_PROJECT_OPTIONS.map((option) => normalizeProjectOption(deepCopy(option)));
}

function withoutPendingAction(service: Service): Service {
  const copy = { ...service };
  delete copy.pendingAction;
  return copy;
}

export class DemoStore {
  private readonly options: ProjectOption[] = demoProjectOptions();

  constructor(private readonly wait: (ms: number) => Promise<void> = delay) {}

  list(): ProjectOption[] {
    return deepCopy(this.options);
  }

  createProject(name: string, description: string): ProjectOption {
    const id = uniqueDemoId(name, "project", (candidate) =>
      this.options.some((option) => option.project.id === candidate),
    );
    const option: ProjectOption = {
      project: { id, name, services: [], logs: {} },
      description,
      tags: [],
    };
    this.options.push(option);
    return deepCopy(option);
  }

  createService(projectId: string, input: DemoServiceInput): Service | undefined {
    const project = this.find(projectId)?.project;
    if (!project) return undefined;
    const id = uniqueDemoId(input.name, "service", (candidate) =>
      project.services.some((service) => service.id === candidate),
    );
    const service = normalizeService({
      id,
      name: id,
      displayName: input.name,
      description: input.description,
      ...(input.directory !== undefined && { directory: input.directory }),
      ...(input.port !== undefined && { port: input.port }),
      commands: input.commands,
      command: input.commands.at(-1),
      status: "stopped",
      dependsOn: [],
      tags: [],
    });
    project.services.push(service);
    project.logs[id] = [];
    return deepCopy(service);
  }

  updateService(projectId: string, merged: Service): Service | undefined {
    const project = this.find(projectId)?.project;
    if (!project) return undefined;
    const index = project.services.findIndex((service) => service.id === merged.id);
    if (index < 0) return undefined;
    project.services[index] = withoutPendingAction(deepCopy(merged));
    return deepCopy(merged);
  }

  deleteProject(projectId: string): boolean {
    const index = this.options.findIndex((option) => option.project.id === projectId);
    if (index < 0) return false;
    this.options.splice(index, 1);
    return true;
  }

  deleteService(projectId: string, serviceId: string): boolean {
    const project = this.find(projectId)?.project;
    if (!project) return false;
    const index = project.services.findIndex((service) => service.id === serviceId);
    if (index < 0) return false;
    project.services.splice(index, 1);
    delete project.logs[serviceId];
    return true;
  }

  /**
   * Without the core nothing runs: a start or a stop is answered, after a moment, with the
   * service's new status, which the store keeps (a later list shows it). Undefined for a service
   * it does not have.
   */
  async start(projectId: string, serviceId: string): Promise<ServiceStatus | undefined> {
    await this.wait(DEMO_START_MS);
    return this.settle(projectId, serviceId, "running");
  }

  async stop(projectId: string, serviceId: string): Promise<ServiceStatus | undefined> {
    await this.wait(DEMO_STOP_MS);
    return this.settle(projectId, serviceId, "stopped");
  }

  /** The project's stored lines as the core would answer; nothing for an unknown project. */
  queryLogs(query: LogQuery): LogPage {
    const project = this.find(query.projectId)?.project;
    if (!project) return { lines: [], more: false, total: 0 };
    return queryDemoLogs(project.logs, query);
  }

  private settle(projectId: string, serviceId: string, status: ServiceStatus) {
    const service = this.find(projectId)?.project.services.find(({ id }) => id === serviceId);
    if (!service) return undefined;
    service.status = status;
    return status;
  }

  private find(projectId: string): ProjectOption | undefined {
    return this.options.find((option) => option.project.id === projectId);
  }
}
