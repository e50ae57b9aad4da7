// The application state of `App` and the operations that change it, as a zustand store with
// no React in it. Handlers that run after an await (event deliveries, command completions)
// read `store.getState()`, which is always the latest value, and drop what belongs to a
// project that is no longer open.

import { toast as sonnerToast } from "sonner";
import { createStore } from "zustand/vanilla";
import type { StoreApi } from "zustand/vanilla";
import type { ReactFlowInstance } from "@xyflow/react";
import { client as defaultClient } from "@/client";
import { failureText } from "@/client/bridge";
import type {
  ConnectionState,
  KeldoraClient,
  Project,
  ProjectGitInfo,
  ProjectOption,
  Service,
  ServiceLogEvent,
  ServiceStatusEvent,
} from "@/client";
import { pageNotifier } from "@/notify/page-notifier";
import { describeBranchChanges, GIT_POLL_INTERVAL_MS } from "./git-changes";
import {
  appendLogEntries,
  joinHistory,
  LogList,
  liveLogEntry,
  MAX_LOG_ENTRIES,
  statusLogEntry,
  storedLogEntry,
} from "./log-entries";
import type { LogEntry, LogsByService } from "./log-entries";
import {
  addServiceEverywhere,
  applyServiceChanges,
  reconcileChanges,
  removeServiceEverywhere,
  replaceServiceChange,
  statusEventChange,
} from "./service-updates";
import type { ServiceChange, ServiceChanges } from "./service-updates";

// The canvas narrows the node and edge types; the state only stores the handle.
export type CanvasHandle = ReactFlowInstance<any, any>;

export type ServiceSheetMode = "create" | "edit";

export interface AppState {
  projectOptions: ProjectOption[];
  isLoadingProjects: boolean;
  /** Why the last project list load failed (the core's text); null after a good one. */
  projectsError: string | null;
  /** The open project; null shows the project picker. */
  activeProject: Project | null;
  /** The open project's services as displayed, with statuses and pending actions. */
  services: Service[];
  selectedServiceId: string | null;
  logsByService: LogsByService;
  gitInfo: ProjectGitInfo | null;
  isOrchestrating: boolean;
  logsOpen: boolean;
  paletteOpen: boolean;
  serviceSheetOpen: boolean;
  serviceSheetMode: ServiceSheetMode;
  /** The open sheet's deletion is being confirmed. */
  serviceDeleteAsked: boolean;
  terminalOpen: boolean;
  /** The header's branch picker (opened from the palette too). */
  branchPickerOpen: boolean;
  canvasInstance: CanvasHandle | null;
  /** The bridge's link to Keldora; "refused" means this tab belongs to an earlier run. */
  connection: ConnectionState;
}

export interface AppActions {
  /** Sets plain fields (panels, selection, the open project...). Service records: see below. */
  patch(change: Partial<AppState> | ((state: AppState) => Partial<AppState>)): void;
  /**
   * Loads the picker's list; a result that arrives after abandonProjectLoads() is dropped. A
   * failure keeps the list as it was and sets projectsError.
   */
  loadProjects(): Promise<void>;
  abandonProjectLoads(): void;
  /** Appends at once, after any live lines still queued (so the order of arrival is kept). */
  appendLog(serviceId: string, entry: LogEntry): void;
  /** Empties one service's list, dropping its queued live lines too. */
  clearLogs(serviceId: string): void;
  /**
   * Reads each service's newest stored lines and puts them before what arrived live meanwhile
   * (joined by seq: each line once). Called once the session listens, so no line printed after
   * the read can be missed; an older call's answers give way to a newer call's.
   */
  loadHistory(projectId: string): Promise<void>;
  updateServiceEverywhere(projectId: string, serviceId: string, change: ServiceChange): void;
  updateServicesEverywhere(projectId: string, changes: ServiceChanges): void;
  reconcileRunning(projectId: string, runningIds: readonly string[]): void;
  /** A created service joins every copy, with an empty log list unless it has one. */
  addService(projectId: string, service: Service): void;
  /** An edited service replaces its copies; status and pending action stay as shown. */
  replaceService(projectId: string, service: Service): void;
  /** A deleted service leaves every copy, its log list, any queued lines and the selection. */
  removeService(projectId: string, serviceId: string): void;
  /**
   * After a lost connection: re-reads the project's services from the core, so services made,
   * changed or deleted meanwhile (by another window or `keldora`) show as they are.
   */
  resyncServices(projectId: string): Promise<void>;
  /** After a stop request: re-reads the running list until the service has left it. */
  confirmStopped(projectId: string, serviceId: string): Promise<void>;
  refreshGitInfo(projectId: string | null | undefined): Promise<void>;
  /** One tick of the git poll: keeps the old record when the fetch gives nothing. */
  pollGitInfo(projectId: string): Promise<void>;
  /**
   * Queues the line; the lines of one delivery (the shell sends many at once) reach the state
   * together, in one update, from a microtask.
   */
  handleServiceLog(event: ServiceLogEvent): void;
  handleServiceStatus(event: ServiceStatusEvent): void;
  /** For the git controls: a branch switch succeeded. */
  handleBranchSwitch(gitRoot: string, branch: string): Promise<void>;
  /** For the git controls: the user asked for fresh git state. */
  handleGitRefresh(): Promise<void>;
  /**
   * Starts what lives while a project is open (desktop runtime only): the service event
   * subscription, the running-services reconciliation, the window-focus git refresh and the
   * git poll. Returns the function that ends them.
   */
  startProjectSession(projectId: string): () => void;
  /** Follows the bridge's connection state for the page's life; returns the disposer. */
  watchConnection(): () => void;
  /** Back to the initial state (tests). */
  reset(): void;
}

export type AppStore = AppState & { actions: AppActions };

export type AppClient = Pick<
  KeldoraClient,
  | "isDesktopRuntime"
  | "fetchProjects"
  | "listRunningServicesOrThrow"
  | "fetchProjectGitInfoOrThrow"
  | "subscribeServiceEvents"
  | "focusServiceEvents"
  | "subscribeConnection"
  | "connectionState"
  | "queryLogs"
>;

export interface AppStoreDeps {
  client: AppClient;
  toast: typeof sonnerToast;
  /** Told every status event of the open project, with the names to show (notifications). */
  onStatusEvent?: (event: ServiceStatusEvent, names: { service: string; project: string }) => void;
  /** Where the focus listener goes. */
  target: Pick<Window, "addEventListener" | "removeEventListener"> | undefined;
  /** Whose visibility pauses the git poll. */
  page: Pick<Document, "visibilityState" | "addEventListener" | "removeEventListener"> | undefined;
}

export const initialAppState: AppState = {
  projectOptions: [],
  isLoadingProjects: true,
  projectsError: null,
  activeProject: null,
  services: [],
  selectedServiceId: null,
  logsByService: {},
  gitInfo: null,
  isOrchestrating: false,
  logsOpen: false,
  paletteOpen: false,
  serviceSheetOpen: false,
  serviceSheetMode: "create",
  serviceDeleteAsked: false,
  terminalOpen: false,
  branchPickerOpen: false,
  canvasInstance: null,
  connection: "connected",
};

const CONFIRM_STOP_ATTEMPTS = 5;
const CONFIRM_STOP_WAIT_MS = 200;

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function createAppStore(deps: Partial<AppStoreDeps> = {}): StoreApi<AppStore> {
  const client = deps.client ?? defaultClient;
  const toast = deps.toast ?? sonnerToast;
  const onStatusEvent = deps.onStatusEvent;
  const target =
    "target" in deps ? deps.target : typeof window === "undefined" ? undefined : window;
  const page = "page" in deps ? deps.page : typeof document === "undefined" ? undefined : document;
  let loadGeneration = 0;
  // Git reads are numbered so that a slow one never overwrites a newer answer, and the poll
  // skips its tick while its previous read is still out.
  let gitRequest = 0;
  let gitApplied = 0;
  let pollInFlight = false;
  // Live lines not yet in the state, per service, for the project that was open when they came.
  let queuedLogs = new Map<string, LogEntry[]>();
  let queuedProjectId: string | undefined;
  let historyRequest = 0;
  // Per project and service, the newest seq a clear removed: a later read of the stored lines
  // must not bring them back.
  const clearedThrough = new Map<string, number>();
  const clearKey = (projectId: string | undefined, serviceId: string) =>
    JSON.stringify([projectId, serviceId]);

  return createStore<AppStore>()((set, get) => {
    const openProjectId = () => get().activeProject?.id;

    // The cards and the header redraw on every new git object: keep the old one when equal.
    const storeGitInfo = (info: ProjectGitInfo | null) => {
      const previous = get().gitInfo;
      if (previous === info) return;
      if (previous && info && JSON.stringify(previous) === JSON.stringify(info)) return;
      set({ gitInfo: info });
    };

    const applyQueuedLogs = () => {
      if (queuedLogs.size === 0) return;
      const queued = queuedLogs;
      const projectId = queuedProjectId;
      queuedLogs = new Map();
      queuedProjectId = undefined;
      // Lines of a project closed since they came belong to no list any more.
      if (openProjectId() !== projectId) return;
      set((state) => {
        let logs = state.logsByService;
        // A deleted service's last lines ("Process stopped") can come after its deletion was
        // answered: they must not bring its list back.
        const known = new Set(state.services.map((service) => service.id));
        for (const [serviceId, entries] of queued)
          if (known.has(serviceId)) logs = appendLogEntries(logs, serviceId, entries);
        return { logsByService: logs };
      });
    };

    const actions: AppActions = {
      patch(change) {
        set(typeof change === "function" ? (state) => change(state) : change);
      },

      async loadProjects() {
        const generation = ++loadGeneration;
        set({ isLoadingProjects: true });
        try {
          const options = await client.fetchProjects();
          if (generation === loadGeneration) set({ projectOptions: options, projectsError: null });
        } catch (error) {
          // The list is never replaced by anything else: the picker shows why, with a retry.
          if (generation === loadGeneration)
            set({ projectsError: failureText(error, "The project list could not be read.") });
        } finally {
          if (generation === loadGeneration) set({ isLoadingProjects: false });
        }
      },

      abandonProjectLoads() {
        loadGeneration++;
        set({ isLoadingProjects: false });
      },

      appendLog(serviceId, entry) {
        applyQueuedLogs();
        set((state) => ({
          logsByService: appendLogEntries(state.logsByService, serviceId, [entry]),
        }));
      },

      clearLogs(serviceId) {
        const list = get().logsByService[serviceId];
        const cleared = [...(list ?? []), ...(queuedLogs.get(serviceId) ?? [])];
        queuedLogs.delete(serviceId);
        const newest = Math.max(-1, ...cleared.map((entry) => entry.seq ?? -1));
        if (newest >= 0) clearedThrough.set(clearKey(openProjectId(), serviceId), newest);
        set((state) => ({
          logsByService: { ...state.logsByService, [serviceId]: LogList.empty() },
        }));
      },

      async loadHistory(projectId) {
        const request = ++historyRequest;
        // Lines still queued are older than the read: they belong before the place taken here.
        applyQueuedLogs();
        const ids = get().services.map((service) => service.id);
        // Every service gets a list now, so a place in it marks what comes after the read.
        const missing = ids.filter((id) => !get().logsByService[id]);
        if (missing.length > 0) {
          set((state) => ({
            logsByService: {
              ...state.logsByService,
              ...Object.fromEntries(missing.map((id) => [id, LogList.empty()])),
            },
          }));
        }
        await Promise.all(
          ids.map(async (serviceId) => {
            const since = get().logsByService[serviceId]!.end();
            let entries: LogEntry[];
            try {
              const page = await client.queryLogs({
                projectId,
                serviceIds: [serviceId],
                limit: MAX_LOG_ENTRIES,
              });
              const floor = clearedThrough.get(clearKey(projectId, serviceId)) ?? 0;
              entries = page.lines.filter((line) => line.seq > floor).map(storedLogEntry);
            } catch (error) {
              console.error("[Keldora][App] Failed to read stored logs", error);
              return;
            }
            if (request !== historyRequest || openProjectId() !== projectId) return;
            applyQueuedLogs();
            const list = get().logsByService[serviceId];
            if (!list) return; // deleted meanwhile
            // A list cleared meanwhile keeps only what came after the clear.
            const meanwhile = list.readFrom(since);
            if (meanwhile === undefined) return;
            const joined = joinHistory(entries, meanwhile);
            if (joined.length === 0 && list.length === 0) return;
            set((state) => ({
              logsByService: {
                ...state.logsByService,
                [serviceId]: LogList.empty().append(joined, MAX_LOG_ENTRIES),
              },
            }));
          }),
        );
      },

      updateServiceEverywhere(projectId, serviceId, change) {
        actions.updateServicesEverywhere(projectId, { [serviceId]: change });
      },

      updateServicesEverywhere(projectId, changes) {
        if (Object.keys(changes).length === 0) return;
        set((state) => applyServiceChanges(state, projectId, changes));
      },

      addService(projectId, service) {
        set((state) => {
          const copies = addServiceEverywhere(state, projectId, service);
          const open = state.activeProject?.id === projectId;
          if (!open || Object.hasOwn(state.logsByService, service.id)) return copies;
          return {
            ...copies,
            logsByService: { ...state.logsByService, [service.id]: LogList.empty() },
          };
        });
      },

      replaceService(projectId, service) {
        actions.updateServiceEverywhere(projectId, service.id, replaceServiceChange(service));
      },

      removeService(projectId, serviceId) {
        const open = openProjectId() === projectId;
        if (open && queuedProjectId === projectId) queuedLogs.delete(serviceId);
        set((state) => {
          const copies = removeServiceEverywhere(state, projectId, serviceId);
          if (!open) return copies;
          const logsByService = { ...state.logsByService };
          delete logsByService[serviceId];
          return {
            ...copies,
            logsByService,
            selectedServiceId:
              state.selectedServiceId === serviceId ? null : state.selectedServiceId,
          };
        });
      },

      reconcileRunning(projectId, runningIds) {
        if (openProjectId() !== projectId) return;
        actions.updateServicesEverywhere(projectId, reconcileChanges(get().services, runningIds));
      },

      async resyncServices(projectId) {
        if (!client.isDesktopRuntime) return;
        let options: ProjectOption[];
        try {
          options = await client.fetchProjects();
        } catch (error) {
          console.error("[Keldora][App] Failed to re-read the project after reconnecting", error);
          return;
        }
        const stored = options.find((option) => option.project.id === projectId)?.project;
        if (!stored || openProjectId() !== projectId) return;
        const storedIds = new Set(stored.services.map((service) => service.id));
        const shownIds = new Set(get().services.map((service) => service.id));
        for (const id of shownIds) if (!storedIds.has(id)) actions.removeService(projectId, id);
        for (const service of stored.services) {
          if (shownIds.has(service.id)) actions.replaceService(projectId, service);
          else actions.addService(projectId, service);
        }
      },

      async confirmStopped(projectId, serviceId) {
        if (!client.isDesktopRuntime) return;
        for (let attempt = 1; attempt <= CONFIRM_STOP_ATTEMPTS; attempt++) {
          // A failed read says nothing about what runs: try again rather than reconcile on it.
          const running = await client.listRunningServicesOrThrow(projectId).catch(() => null);
          if (running) {
            actions.reconcileRunning(projectId, running);
            if (!running.includes(serviceId)) return;
          }
          if (attempt < CONFIRM_STOP_ATTEMPTS) await sleep(CONFIRM_STOP_WAIT_MS);
        }
      },

      async refreshGitInfo(projectId) {
        const request = ++gitRequest;
        if (!client.isDesktopRuntime || !projectId) {
          gitApplied = request;
          set({ gitInfo: null });
          return;
        }
        let info: ProjectGitInfo | null;
        try {
          info = await client.fetchProjectGitInfoOrThrow(projectId);
        } catch (error) {
          console.error("[Keldora][App] Failed to fetch git info", error);
          info = null;
        }
        if (openProjectId() !== projectId || request < gitApplied) return;
        gitApplied = request;
        storeGitInfo(info);
      },

      async pollGitInfo(projectId) {
        if (pollInFlight) return;
        pollInFlight = true;
        const request = ++gitRequest;
        try {
          const next = await client.fetchProjectGitInfoOrThrow(projectId);
          if (!next || openProjectId() !== projectId || request < gitApplied) return;
          gitApplied = request;
          for (const line of describeBranchChanges(get().gitInfo, next)) console.info(line);
          storeGitInfo(next);
        } catch (error) {
          console.error("[Keldora][App] Git polling error", error);
        } finally {
          pollInFlight = false;
        }
      },

      handleServiceLog(event) {
        if (!event || openProjectId() !== event.projectId) return;
        if (queuedProjectId !== event.projectId) applyQueuedLogs();
        if (queuedLogs.size === 0) queueMicrotask(applyQueuedLogs);
        queuedProjectId = event.projectId;
        const queued = queuedLogs.get(event.serviceId);
        if (queued) queued.push(liveLogEntry(event));
        else queuedLogs.set(event.serviceId, [liveLogEntry(event)]);
      },

      handleServiceStatus(event) {
        if (!event || openProjectId() !== event.projectId) return;
        const { projectId, serviceId, status, message, phase } = event;
        actions.updateServiceEverywhere(projectId, serviceId, statusEventChange(event));
        const service = get().services.find((candidate) => candidate.id === serviceId);
        if (!service) return;
        onStatusEvent?.(event, {
          service: service.displayName || service.id,
          project: get().activeProject?.name ?? "",
        });
        // A failure worth a toast: a failed readiness check, a run that ended badly. A crash
        // that is about to be restarted shows on the card instead, once per crash would be noise.
        const failed =
          phase === undefined
            ? status === "degraded"
            : phase === "error" || (phase === "ended" && status !== "stopped");
        if (failed) {
          const detail = typeof message === "string" ? message.trim() : "";
          const name = service.displayName || service.id;
          toast.error(status === "error" ? `${name} stopped` : `${name} degraded`, {
            description: detail !== "" ? detail : "Check the logs for details.",
          });
        }
        // Each setup step or wait would otherwise add a bare "Status changed to STOPPED".
        const noted =
          phase === undefined ||
          phase === "running" ||
          phase === "ended" ||
          (typeof message === "string" && message.trim() !== "");
        if (noted) actions.appendLog(serviceId, statusLogEntry(serviceId, status, message));
      },

      async handleBranchSwitch(_gitRoot, branch) {
        toast.success(`Switched to ${branch}`, {
          description: "Git branch updated. You may need to restart services.",
        });
        await actions.refreshGitInfo(openProjectId());
      },

      async handleGitRefresh() {
        await actions.refreshGitInfo(openProjectId());
      },

      startProjectSession(projectId) {
        if (!client.isDesktopRuntime) {
          // No events to miss: the stored lines can be read at once.
          void actions.loadHistory(projectId);
          return () => {};
        }
        let ended = false;
        let dispose: (() => void) | undefined;

        const reconcile = () =>
          client
            .listRunningServicesOrThrow(projectId)
            .then((running) => {
              if (!ended) actions.reconcileRunning(projectId, running);
            })
            .catch((error: unknown) => {
              console.error("[Keldora][App] Failed to reconcile running services", error);
            });

        // Listening first: replies and events travel in one ordered stream, so once the
        // listener exists no status change can fall between the running list and the events.
        void client
          .subscribeServiceEvents({
            onLog: actions.handleServiceLog,
            onStatus: actions.handleServiceStatus,
          })
          .then((disposer) => {
            // The project may have closed while the subscription was being made.
            if (ended) {
              disposer();
              return;
            }
            dispose = disposer;
            void client.focusServiceEvents(projectId);
            void reconcile();
            void actions.loadHistory(projectId);
          });

        // Events sent while the socket was down are lost: read the state afresh once it is back.
        const stopWatching = client.subscribeConnection((event) => {
          if (ended || event.state !== "connected" || !event.reconnected) return;
          // A new connection receives every project's events until it says otherwise.
          void client.focusServiceEvents(projectId);
          // Services first: the running list and the stored lines then meet the services as
          // they are now.
          void actions.resyncServices(projectId).then(() => {
            void reconcile();
            void actions.loadHistory(projectId);
          });
          void actions.refreshGitInfo(projectId);
        });

        const onFocus = () => void actions.refreshGitInfo(projectId);
        target?.addEventListener("focus", onFocus);
        // Each tick runs git in every repository of the project: none while the page is hidden,
        // and one at once when it is shown again.
        const hidden = () => page?.visibilityState === "hidden";
        const poll = setInterval(() => {
          if (!hidden()) void actions.pollGitInfo(projectId);
        }, GIT_POLL_INTERVAL_MS);
        const onVisibility = () => {
          if (!hidden()) void actions.pollGitInfo(projectId);
        };
        page?.addEventListener("visibilitychange", onVisibility);

        return () => {
          ended = true;
          dispose?.();
          dispose = undefined;
          stopWatching();
          target?.removeEventListener("focus", onFocus);
          page?.removeEventListener("visibilitychange", onVisibility);
          clearInterval(poll);
        };
      },

      watchConnection() {
        set({ connection: client.connectionState() });
        // In web mode the first load can fail because the socket was not up yet: once the
        // first connection stands, a failed load is tried again, once.
        let retried = false;
        return client.subscribeConnection((event) => {
          set({ connection: event.state });
          if (event.state !== "connected" || retried) return;
          retried = true;
          if (get().projectsError !== null) void actions.loadProjects();
        });
      },

      reset() {
        loadGeneration++;
        historyRequest++;
        clearedThrough.clear();
        queuedLogs = new Map();
        queuedProjectId = undefined;
        set({ ...initialAppState });
      },
    };

    return { ...initialAppState, actions };
  });
}

/** The page's one App state. */
export const appStore = createAppStore({
  onStatusEvent: (event, names) => pageNotifier.statusEvent(event, names),
});
