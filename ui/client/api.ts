// Every command call and event subscription of the page goes through a client made here.
// Three promises hold for callers: results come back normalised; a failure of an operation the
// user asked for (the project list, creating, editing and deleting projects and services,
// starting and stopping, the branch list) logs a fixed console line and rejects with the core's
// error as a CommandError (its text, and its code when the core names one), so the page shows
// the reason and never takes a failure for a result; the background reads log and return their
// fallback; and without the desktop runtime the same operations work on the in-memory
// demonstration store.

import { callCommand, CommandError, findBridge, invokeCommand } from "./bridge";
import type { KeldoraBridge } from "./bridge";
import { DemoStore } from "./demo-store";
import {
  cloneLogs,
  normalizeCommands,
  normalizeProjectOption,
  normalizeService,
  normalizeServiceUsage,
} from "./normalize";
import {
  toLogPage,
  toPtyExit,
  toPtyOutput,
  toServiceLogEvent,
  toServiceStatusEvent,
} from "./sanitize";
import type {
  BranchSwitchResult,
  Disposer,
  LogPage,
  LogQuery,
  Project,
  ProjectFileChanges,
  ProjectFilePreview,
  ProjectFileService,
  ProjectGitInfo,
  ProjectOption,
  PtyBufferResponse,
  PtyEventHandlers,
  PtySpawnOptions,
  PtySpawnResponse,
  Service,
  ServiceEventHandlers,
  ServiceStatus,
  ServiceUsage,
} from "./types";

const API = "[Keldora][API]";

type Text = string | null | undefined;

function trimmed(text: Text): string {
  return typeof text === "string" ? text.trim() : "";
}

/** The trimmed text, or undefined when blank (the key is then left out of the JSON). */
function optionalText(text: Text | number): string | undefined {
  const value = typeof text === "number" ? String(text) : trimmed(text);
  return value === "" ? undefined : value;
}

function withOptional<T extends object>(record: T, extra: Record<string, unknown>): T {
  const copy = { ...record } as Record<string, unknown>;
  for (const [key, value] of Object.entries(extra)) {
    if (value === undefined) delete copy[key];
    else copy[key] = value;
  }
  return copy as T;
}

function stringList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((entry) => typeof entry === "string") : [];
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

function nothingToDispose(): void {}

/** Logs the operation's console line and passes the failure on. */
const FILES_NEED_THE_CORE = "Opening a folder needs Keldora's core: it reads the files on disk.";

/** An object's own fields, or none for anything else. */
function loose(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === "object" ? (value as Record<string, unknown>) : {};
}

function names(value: unknown): string[] {
  return Array.isArray(value)
    ? value.filter((item): item is string => typeof item === "string")
    : [];
}

function toProjectFileService(value: unknown): ProjectFileService {
  const record = loose(value);
  const readiness = loose(record.readiness);
  return {
    name: typeof record.name === "string" ? record.name : "",
    directory: typeof record.directory === "string" ? record.directory : null,
    commands: names(record.commands),
    dependsOn: names(record.dependsOn),
    readiness:
      typeof readiness.kind === "string"
        ? {
            kind: readiness.kind,
            target: typeof readiness.target === "string" ? readiness.target : null,
          }
        : null,
    restart: typeof record.restart === "string" ? record.restart : "never",
    envKeys: names(record.envKeys),
  };
}

function toProjectFilePreview(value: unknown): ProjectFilePreview {
  const record = loose(value);
  const scripts = loose(record.scripts);
  const scriptEntries = Object.entries(scripts).filter(
    (entry): entry is [string, string] => typeof entry[1] === "string",
  );
  return {
    file: typeof record.file === "string" ? record.file : "",
    format: typeof record.format === "string" ? record.format : "",
    name: typeof record.name === "string" ? record.name : "",
    services: Array.isArray(record.services) ? record.services.map(toProjectFileService) : [],
    notImported: names(record.notImported),
    ...(record.scripts !== undefined && { scripts: Object.fromEntries(scriptEntries) }),
  };
}

function logAndRethrow(line: string): (error: unknown) => never {
  return (error) => {
    console.error(line, error);
    throw error;
  };
}

export type ConnectionState = "connected" | "disconnected" | "refused";

export interface ConnectionEvent {
  state: ConnectionState;
  reconnected: boolean;
}

function isConnectionState(value: unknown): value is ConnectionState {
  return value === "connected" || value === "disconnected" || value === "refused";
}

function toConnectionEvent(payload: unknown): ConnectionEvent | undefined {
  if (payload === null || typeof payload !== "object") return undefined;
  const { state, reconnected } = payload as Record<string, unknown>;
  return isConnectionState(state) ? { state, reconnected: reconnected === true } : undefined;
}

export interface StatusUpdate {
  serviceId: string;
  status: ServiceStatus;
}

export function createClient(bridge: KeldoraBridge | undefined = findBridge()) {
  const isDesktopRuntime = bridge !== undefined;
  let demo: DemoStore | undefined;
  const demoStore = () => (demo ??= new DemoStore());

  const invoke = <T = unknown>(cmd: string, args: Record<string, unknown> = {}) =>
    invokeCommand<T>(cmd, args, { bridge });
  // For the operations whose callers act on the kind of failure (a CommandError with its code).
  const call = <T = unknown>(cmd: string, args: Record<string, unknown> = {}) =>
    callCommand<T>(cmd, args, { bridge });

  async function listenAll(
    entries: Array<[string, ((payload: unknown) => void) | undefined]>,
    registerFailure: string,
    disposeFailure: string,
  ): Promise<Disposer> {
    if (!isDesktopRuntime) return nothingToDispose;
    const unlisteners: Array<() => void> = [];
    const disposeAll = () => {
      for (const unlisten of unlisteners.splice(0)) {
        try {
          unlisten();
        } catch (error) {
          console.error(disposeFailure, error);
        }
      }
    };
    try {
      const { listen } = await import("./events");
      for (const [event, handler] of entries) {
        if (handler) unlisteners.push(await listen(event, handler, bridge));
      }
    } catch (error) {
      console.error(registerFailure, error);
      // Listeners registered before the failure would otherwise leak with no way to end them.
      disposeAll();
      return nothingToDispose;
    }
    return disposeAll;
  }

  async function readRunningServices(projectId: Text): Promise<string[]> {
    const id = trimmed(projectId);
    if (!isDesktopRuntime || id === "") return [];
    try {
      return stringList(await invoke("list_running_services", { projectId: id }));
    } catch (error) {
      console.error(`${API} Failed to fetch running services`, error);
      throw error;
    }
  }

  async function readProjectGitInfo(projectId: Text): Promise<ProjectGitInfo | null> {
    const id = trimmed(projectId);
    if (!isDesktopRuntime || id === "") return null;
    try {
      return (
        (await invoke<ProjectGitInfo | null>("get_project_git_info", { projectId: id })) ?? null
      );
    } catch (error) {
      console.error(`${API} Failed to fetch project git info`, error);
      throw error;
    }
  }

  /**
   * The bridge's connection events (web mode): "connected" with `reconnected` after the socket
   * came back, "refused" when the server turned this tab away (its token is from an earlier
   * run). The window never sends them: it is always connected.
   */
  function subscribeConnection(handler: (event: ConnectionEvent) => void): Disposer {
    if (!bridge) return nothingToDispose;
    try {
      return bridge.listen("bridge-connection", (payload) => {
        const event = toConnectionEvent(payload);
        if (event) handler(event);
      });
    } catch (error) {
      console.error(`${API} Failed to register connection listener`, error);
      return nothingToDispose;
    }
  }

  return {
    isDesktopRuntime,
    subscribeConnection,
    /** The bridge's connection state as the page loaded ("connected" when it says nothing). */
    connectionState(): ConnectionState {
      const state = (bridge as { connectionState?: unknown } | undefined)?.connectionState;
      return isConnectionState(state) ? state : "connected";
    },

    async fetchProjects(): Promise<ProjectOption[]> {
      if (!isDesktopRuntime) return demoStore().list();
      const options = await call<unknown>("get_project_options").catch(
        logAndRethrow(`${API} Failed to fetch projects`),
      );
      if (!Array.isArray(options)) {
        const error = new CommandError("The project list could not be read");
        console.error(`${API} Failed to fetch projects`, error);
        throw error;
      }
      return options.map((option) => normalizeProjectOption(option));
    },

    async createProject(name: Text, description?: Text): Promise<ProjectOption | undefined> {
      const projectName = trimmed(name);
      if (projectName === "") return undefined;
      const projectDescription = trimmed(description);
      if (!isDesktopRuntime) return demoStore().createProject(projectName, projectDescription);
      const option = await call<unknown>("create_project", {
        payload: { name: projectName, description: projectDescription },
      }).catch(logAndRethrow(`${API} Failed to create project`));
      return normalizeProjectOption(option);
    },

    async createService(
      projectId: Text,
      name: Text,
      description: Text,
      commands: readonly Text[] | undefined,
      directory?: Text,
      port?: Text | number,
    ): Promise<Service | undefined> {
      const project = trimmed(projectId);
      const serviceName = trimmed(name);
      const chain = normalizeCommands((commands ?? []).map(trimmed));
      if (project === "" || serviceName === "" || chain.length === 0) return undefined;
      const input = {
        name: serviceName,
        description: trimmed(description),
        commands: chain,
        directory: optionalText(directory),
        port: optionalText(port),
      };
      if (!isDesktopRuntime) return demoStore().createService(project, input);
      const service = await call<unknown>("create_service", {
        payload: withOptional(
          {
            projectId: project,
            name: input.name,
            description: input.description,
            commands: input.commands,
          },
          { directory: input.directory, port: input.port },
        ),
      }).catch(logAndRethrow(`${API} Failed to create service`));
      return normalizeService(service);
    },

    async updateService(
      projectId: Text,
      service: Service,
      displayName: Text,
      description: Text,
      directory: Text,
      commands: readonly Text[] | undefined,
      port?: Text | number,
    ): Promise<Service | undefined> {
      const project = trimmed(projectId);
      const name = trimmed(displayName);
      const chain = normalizeCommands((commands ?? []).map(trimmed), service.command);
      if (project === "" || name === "" || chain.length === 0) return undefined;
      const fields = {
        displayName: name,
        description: trimmed(description),
        directory: optionalText(directory),
        commands: chain,
        port: optionalText(port),
      };
      if (!isDesktopRuntime) {
        const merged = normalizeService(
          withOptional(service, { ...fields, command: chain.at(-1) ?? service.command }),
        );
        return demoStore().updateService(project, merged);
      }
      // Only the core's answer is the stored record: a failure leaves the page's copy alone.
      const updated = await call<unknown>("update_service", {
        payload: withOptional({ projectId: project, serviceId: service.id }, fields),
      }).catch(logAndRethrow(`${API} Failed to update service`));
      return normalizeService(updated);
    },

    /**
     * Stores `service`'s whole new dependency list, with its other fields as they are. The
     * failure carries the core's own text; nothing is changed then.
     */
    async setDependencies(
      projectId: string,
      service: Service,
      dependsOn: readonly string[],
    ): Promise<{ ok: true; service: Service } | { ok: false; error: string }> {
      const merged = normalizeService({ ...service, dependsOn: [...dependsOn] });
      if (!isDesktopRuntime) {
        const stored = demoStore().updateService(projectId, merged);
        return stored ? { ok: true, service: stored } : { ok: false, error: "Service not found" };
      }
      try {
        const updated = await invoke<unknown>("update_service", {
          payload: withOptional(
            { projectId, serviceId: service.id },
            {
              displayName: service.displayName,
              description: service.description ?? "",
              directory: service.directory,
              commands: service.commands,
              port: service.port === undefined ? undefined : String(service.port),
              dependsOn: [...dependsOn],
            },
          ),
        });
        return { ok: true, service: normalizeService(updated) };
      } catch (error) {
        return { ok: false, error: errorText(error) };
      }
    },

    async deleteProject(projectId: Text): Promise<boolean> {
      const id = trimmed(projectId);
      if (id === "") return false;
      if (!isDesktopRuntime) return demoStore().deleteProject(id);
      await call("delete_project", { projectId: id }).catch(
        logAndRethrow(`${API} Failed to delete project`),
      );
      return true;
    },

    async deleteService(projectId: Text, serviceId: Text): Promise<boolean> {
      const project = trimmed(projectId);
      const service = trimmed(serviceId);
      if (project === "" || service === "") return false;
      if (!isDesktopRuntime) return demoStore().deleteService(project, service);
      await call("delete_service", { projectId: project, serviceId: service }).catch(
        logAndRethrow(`${API} Failed to delete service`),
      );
      return true;
    },

    /**
     * Rejects with the core's error as a CommandError (after logging it): callers show its text
     * and act on its code ("already-running", "port-in-use"). The core's answer settles nothing
     * (its status events follow); the demonstration store answers with the new status.
     */
    async startService(projectId: Text, serviceId: Text): Promise<ServiceStatus | undefined> {
      const project = trimmed(projectId);
      const service = trimmed(serviceId);
      if (project === "" || service === "") return undefined;
      if (!isDesktopRuntime) return demoStore().start(project, service);
      try {
        await call("start_service", { projectId: project, serviceId: service });
        return undefined;
      } catch (error) {
        console.error(`${API} Failed to start service`, error);
        throw error;
      }
    },

    /** As startService, for a stop. */
    async stopService(projectId: Text, serviceId: Text): Promise<ServiceStatus | undefined> {
      const project = trimmed(projectId);
      const service = trimmed(serviceId);
      if (project === "" || service === "") return undefined;
      if (!isDesktopRuntime) return demoStore().stop(project, service);
      try {
        await call("stop_service", { projectId: project, serviceId: service });
        return undefined;
      } catch (error) {
        console.error(`${API} Failed to stop service`, error);
        throw error;
      }
    },

    /**
     * What each running service of the project costs (CPU, memory, listening ports); empty
     * without the core, for a blank id, or when the read fails (logged).
     */
    async fetchServiceUsage(projectId: Text): Promise<ServiceUsage[]> {
      const id = trimmed(projectId);
      if (!isDesktopRuntime || id === "") return [];
      try {
        return normalizeServiceUsage(await invoke("get_service_usage", { projectId: id }));
      } catch (error) {
        console.error(`${API} Failed to fetch service usage`, error);
        return [];
      }
    },

    async listRunningServices(projectId: Text): Promise<string[]> {
      return readRunningServices(projectId).catch(() => []);
    },

    /**
     * As listRunningServices, but a failed read rejects (after the same console line) instead
     * of answering "nothing runs": the page must not mark running services stopped on it.
     */
    listRunningServicesOrThrow: readRunningServices,

    async persistServiceStatuses(projectId: Text, updates: readonly StatusUpdate[]): Promise<void> {
      const id = trimmed(projectId);
      if (!isDesktopRuntime || id === "" || updates.length === 0) return;
      try {
        await invoke("bulk_set_service_statuses", {
          updates: updates.map(({ serviceId, status }) => ({ projectId: id, serviceId, status })),
        });
      } catch (error) {
        console.error(`${API} Failed to persist bulk service status updates`, error);
      }
    },

    async fetchProjectGitInfo(projectId: Text): Promise<ProjectGitInfo | undefined> {
      return (await readProjectGitInfo(projectId).catch(() => null)) ?? undefined;
    },

    /** As fetchProjectGitInfo, but a failed read rejects; null means the core has no record. */
    fetchProjectGitInfoOrThrow: readProjectGitInfo,

    async switchBranch(gitRoot: Text, branch: Text): Promise<BranchSwitchResult> {
      if (!isDesktopRuntime) {
        return { success: false, error: "Git operations require the desktop runtime" };
      }
      const root = trimmed(gitRoot);
      const name = trimmed(branch);
      if (root === "" || name === "") {
        return { success: false, error: "Git root and branch are required" };
      }
      try {
        await invoke("switch_branch", { payload: { gitRoot: root, branch: name } });
        return { success: true };
      } catch (error) {
        console.error(`${API} Failed to switch branch`, error);
        return { success: false, error: errorText(error) };
      }
    },

    async fetchBranches(gitRoot: Text): Promise<string[]> {
      const root = trimmed(gitRoot);
      if (!isDesktopRuntime || root === "") return [];
      const branches = await call("fetch_branches", { gitRoot: root }).catch(
        logAndRethrow(`${API} Failed to fetch branches`),
      );
      return stringList(branches);
    },

    async ptySpawn(options: PtySpawnOptions = {}): Promise<PtySpawnResponse | undefined> {
      if (!isDesktopRuntime) {
        console.warn(`${API} ptySpawn requires the desktop runtime.`);
        return undefined;
      }
      const payload: Record<string, unknown> = {};
      const directory = optionalText(options.directory);
      if (directory !== undefined) payload.directory = directory;
      if (typeof options.cols === "number") payload.cols = options.cols;
      if (typeof options.rows === "number") payload.rows = options.rows;
      try {
        const response = await invoke<PtySpawnResponse | null>("pty_spawn", { payload });
        return response && typeof response.sessionId === "string" ? response : undefined;
      } catch (error) {
        console.error(`${API} Failed to spawn PTY session`, error);
        return undefined;
      }
    },

    /** `data` is sent exactly as typed: blanks and line ends are keystrokes. */
    async ptyWrite(sessionId: Text, data: string): Promise<boolean> {
      const id = trimmed(sessionId);
      if (!isDesktopRuntime || id === "") return false;
      try {
        await invoke("pty_write", { payload: { sessionId: id, data } });
        return true;
      } catch (error) {
        console.error(`${API} Failed to write to PTY session`, error);
        return false;
      }
    },

    async ptyResize(sessionId: Text, cols: number, rows: number): Promise<boolean> {
      const id = trimmed(sessionId);
      if (!isDesktopRuntime || id === "") return false;
      try {
        await invoke("pty_resize", { payload: { sessionId: id, cols, rows } });
        return true;
      } catch (error) {
        console.error(`${API} Failed to resize PTY session`, error);
        return false;
      }
    },

    async ptyClose(sessionId: Text): Promise<boolean> {
      const id = trimmed(sessionId);
      if (!isDesktopRuntime || id === "") return false;
      try {
        await invoke("pty_close", { payload: { sessionId: id } });
        return true;
      } catch (error) {
        console.error(`${API} Failed to close PTY session`, error);
        return false;
      }
    },

    async ptyGetBuffer(sessionId: Text): Promise<PtyBufferResponse | undefined> {
      const id = trimmed(sessionId);
      if (!isDesktopRuntime || id === "") return undefined;
      try {
        const response = await invoke<PtyBufferResponse | null>("pty_get_buffer", {
          payload: { sessionId: id },
        });
        return response ?? undefined;
      } catch (error) {
        console.error(`${API} Failed to get PTY buffer`, error);
        return undefined;
      }
    },

    async ptyHasSession(sessionId: Text): Promise<boolean> {
      const id = trimmed(sessionId);
      if (!isDesktopRuntime || id === "") return false;
      try {
        return (await invoke("pty_has_session", { payload: { sessionId: id } })) === true;
      } catch (error) {
        console.error(`${API} Failed to check PTY session`, error);
        return false;
      }
    },

    /**
     * Narrows the service events this page receives to one project's (the core then sends
     * nothing of the others). Best effort: a shell without subscriptions keeps sending all.
     */
    async focusServiceEvents(projectId: Text): Promise<void> {
      const id = trimmed(projectId);
      if (!isDesktopRuntime || id === "") return;
      try {
        await invoke("shell:subscribe", { projects: [id] });
      } catch (error) {
        console.error(`${API} Failed to subscribe to the project's events`, error);
      }
    },

    subscribeServiceEvents({ onLog, onStatus }: ServiceEventHandlers): Promise<Disposer> {
      return listenAll(
        [
          [
            "service-log",
            onLog &&
              ((payload) => {
                const event = toServiceLogEvent(payload);
                if (event) onLog(event);
              }),
          ],
          [
            "service-status",
            onStatus &&
              ((payload) => {
                const event = toServiceStatusEvent(payload);
                if (event) onStatus(event);
              }),
          ],
        ],
        `${API} Failed to register service event listeners`,
        `${API} Failed to dispose event listener`,
      );
    },

    subscribePtyEvents({ onOutput, onExit }: PtyEventHandlers): Promise<Disposer> {
      return listenAll(
        [
          [
            "pty-output",
            onOutput &&
              ((payload) => {
                const output = toPtyOutput(payload);
                if (output) onOutput(output);
              }),
          ],
          [
            "pty-exit",
            onExit &&
              ((payload) => {
                const exit = toPtyExit(payload);
                if (exit) onExit(exit);
              }),
          ],
        ],
        `${API} Failed to register PTY event listeners`,
        `${API} Failed to dispose PTY event listener`,
      );
    },

    /**
     * A page of the project's stored lines (the demonstration data's without the core). Rejects
     * with the core's CommandError: a search pattern that cannot be used has the code
     * "invalid-pattern" and says why.
     */
    async queryLogs(query: LogQuery): Promise<LogPage> {
      if (!isDesktopRuntime) return demoStore().queryLogs(query);
      const args: Record<string, unknown> = {};
      for (const [key, value] of Object.entries(query)) if (value !== undefined) args[key] = value;
      return toLogPage(await call<unknown>("query_logs", args));
    },

    /**
     * What a folder's keldora.yaml (or a Procfile, a process runner's YAML, a package.json with
     * `scripts` chosen) would make, read by the core; nothing is stored. Rejects with the core's
     * CommandError, whose text lists every problem of a file that does not read.
     */
    async previewProjectFile(path: Text, scripts?: readonly string[]): Promise<ProjectFilePreview> {
      if (!isDesktopRuntime) throw new CommandError(FILES_NEED_THE_CORE);
      return toProjectFilePreview(
        await call<unknown>("preview_project_file", {
          path: trimmed(path),
          ...(scripts && { scripts: [...scripts] }),
        }),
      );
    },

    /** Stores what `previewProjectFile` showed; a keldora.yaml's project stays linked to it. */
    async openProjectFile(path: Text, scripts?: readonly string[]): Promise<ProjectOption> {
      if (!isDesktopRuntime) throw new CommandError(FILES_NEED_THE_CORE);
      const option = await call<unknown>("open_project_file", {
        path: trimmed(path),
        ...(scripts && { scripts: [...scripts] }),
      }).catch(logAndRethrow(`${API} Failed to open the project file`));
      return normalizeProjectOption(option);
    },

    /** What reloading the linked project from its file would add, change and remove. */
    async projectFileChanges(projectId: Text): Promise<ProjectFileChanges> {
      const value = loose(
        await call<unknown>("project_file_changes", { projectId: trimmed(projectId) }),
      );
      return {
        added: names(value.added),
        changed: names(value.changed),
        removed: names(value.removed),
      };
    },

    /** Applies the linked file to the stored project; the project as it then is. */
    async reloadProjectFile(projectId: Text): Promise<ProjectOption> {
      const option = await call<unknown>("reload_project_file", {
        projectId: trimmed(projectId),
      }).catch(logAndRethrow(`${API} Failed to reload the project file`));
      return normalizeProjectOption(option);
    },

    /** Calls `onChange` with the project's id whenever a linked project's file changes on disk. */
    subscribeProjectFileChanges(onChange: (projectId: string) => void): Promise<Disposer> {
      return listenAll(
        [
          [
            "project-file-changed",
            (payload) => {
              const { projectId } = loose(payload);
              if (typeof projectId === "string" && projectId !== "") onChange(projectId);
            },
          ],
        ],
        `${API} Failed to listen for project file changes`,
        `${API} Failed to dispose the project file listener`,
      );
    },

    /** A fresh copy of the project's stored log lines. */
    async projectLogs(project: Pick<Project, "logs">): Promise<Project["logs"]> {
      return cloneLogs(project.logs);
    },
  };
}

export type KeldoraClient = ReturnType<typeof createClient>;
