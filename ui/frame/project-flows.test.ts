import { describe, expect, it, vi } from "vitest";
import {
  CommandError,
  DEMO_PROJECT_OPTIONS,
  createClient,
  deepCopy,
  type ProjectOption,
  type Service,
} from "@/client";
import { fakeBridge } from "@/test/fake-bridge";
import { applyServiceChanges, reconcileChanges } from "@/state/service-updates";
import { actionById, type ActionId } from "@/actions/action-table";
import {
  createFrameFlows,
  type FrameFlowDeps,
  type FrameState,
  type ToastAction,
} from "./project-flows";

function initialState(options: ProjectOption[]): FrameState {
  return {
    projectOptions: options,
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
  };
}

type Call = [string, ...unknown[]];

/** The flows over a plain state object, recording every toast and core call in one list. */
function harness(overrides: Partial<FrameFlowDeps> = {}) {
  let state = initialState(deepCopy([...DEMO_PROJECT_OPTIONS]));
  const calls: Call[] = [];
  const toastActions: ToastAction[] = [];
  const record =
    (kind: string) => (title: string, options?: { description?: string; action?: ToastAction }) => {
      if (options?.action) toastActions.push(options.action);
      return calls.push([kind, title, options?.description]);
    };
  const toast = Object.assign(record("toast"), {
    success: record("success"),
    warning: record("warning"),
    error: record("error"),
  });
  const deps: FrameFlowDeps = {
    getState: () => state,
    setState: (patch) => {
      state = { ...state, ...patch };
    },
    updateServiceEverywhere: (projectId, serviceId, change) =>
      deps.updateServicesEverywhere(projectId, { [serviceId]: change }),
    updateServicesEverywhere: (projectId, changes) => {
      state = { ...state, ...applyServiceChanges(state, projectId, changes) };
    },
    confirmStopped: vi.fn(async () => {}),
    refreshGitInfo: vi.fn(async () => {}),
    loadProjects: vi.fn(async () => {}),
    focusService: vi.fn(),
    isDesktopRuntime: true,
    startService: async (_projectId, serviceId) => {
      calls.push(["start", serviceId]);
    },
    stopService: async (_projectId, serviceId) => {
      calls.push(["stop", serviceId]);
    },
    listRunningServices: async () => [],
    toast,
    ...overrides,
  };
  const flows = createFrameFlows(deps);
  return { flows, deps, calls, toastActions, state: () => state };
}

const statuses = (services: Service[]) => Object.fromEntries(services.map((s) => [s.id, s.status]));
/** Whether an action is offered for the state as it is. */
const offered = (id: ActionId, state: FrameState) =>
  actionById(id).available({ state, dark: true, notifications: true });

const coreCalls = (calls: Call[]) => calls.filter(([kind]) => kind === "start" || kind === "stop");

describe("openProject and returnToProjects", () => {
  it("opens with the core's running list applied, stored lines as history and a toast", async () => {
    const { flows, calls, state, deps } = harness({
      listRunningServices: async () => ["backend", "db"],
    });
    const project = state().projectOptions[0].project;
    await flows.openProject(project);
    expect(state().activeProject).toBe(project);
    expect(statuses(state().services)).toEqual({
      frontend: "stopped",
      backend: "running",
      storage: "stopped",
      db: "running",
    });
    expect(project.services[0].status).toBe("running"); // the record itself is not changed
    expect(state().logsByService.storage.map((entry) => entry.source)).toEqual([
      "history",
      "history",
      "history",
    ]);
    expect(deps.refreshGitInfo).toHaveBeenCalledWith("tindrake");
    expect(calls).toContainEqual([
      "success",
      "Tindrake loaded",
      "Canvas ready. Choose a service to inspect details.",
    ]);
  });

  it("keeps the services as they are when the pre-fetch fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    // The page's own client over a bridge whose call fails, as while the socket reconnects.
    const fake = fakeBridge({
      list_running_services: () => {
        throw new Error("x");
      },
    });
    const { flows, state } = harness({
      listRunningServices: createClient(fake.bridge).listRunningServicesOrThrow,
    });
    await flows.openProject(state().projectOptions[0].project);
    expect(state().services.map((s) => s.status)).toEqual([
      "running",
      "stopped",
      "running",
      "running",
    ]);
    expect(error).toHaveBeenCalledWith(
      "[Keldora][App] Failed to pre-fetch running services",
      expect.any(Error),
    );
  });

  it("drops an opening overtaken by a return to the picker", async () => {
    let release!: (ids: string[]) => void;
    const { flows, state } = harness({
      listRunningServices: () => new Promise((resolve) => (release = resolve)),
    });
    const opening = flows.openProject(state().projectOptions[0].project);
    flows.returnToProjects();
    release([]);
    await opening;
    expect(state().activeProject).toBeNull();
  });

  it("returning clears the open project, reloads the list and says so", async () => {
    const { flows, state, calls, deps } = harness();
    await flows.openProject(state().projectOptions[0].project);
    flows.selectService("db");
    flows.returnToProjects();
    expect(state()).toMatchObject({
      activeProject: null,
      services: [],
      selectedServiceId: null,
      logsByService: {},
      serviceSheetOpen: false,
      serviceSheetMode: "create",
    });
    expect(deps.loadProjects).toHaveBeenCalled();
    expect(calls.at(-1)).toEqual(["toast", "Back to projects", "Select a stack to orchestrate."]);
  });
});

describe("project list changes", () => {
  const option = (id: string): ProjectOption => ({
    project: { id, name: id, services: [], logs: {} },
    description: "",
    tags: [],
  });

  it("puts a new project first and opens it", async () => {
    const { flows, state } = harness({ isDesktopRuntime: false });
    await flows.handleProjectCreated(option("fresh"));
    expect(state().projectOptions.map((o) => o.project.id)).toEqual(["fresh", "tindrake"]);
    expect(state().activeProject?.id).toBe("fresh");
  });

  it("replaces an option with the same id in place", async () => {
    const { flows, state } = harness({ isDesktopRuntime: false });
    await flows.handleProjectCreated(option("a"));
    const replacement = { ...option("tindrake"), description: "new" };
    await flows.handleProjectCreated(replacement);
    expect(state().projectOptions.map((o) => o.project.id)).toEqual(["a", "tindrake"]);
    expect(state().projectOptions[1]).toBe(replacement);
  });

  it("removes a deleted project", () => {
    const { flows, state } = harness();
    flows.handleProjectDeleted("tindrake");
    expect(state().projectOptions).toEqual([]);
  });
});

describe("launchAll and stopAll", () => {
  async function opened(overrides: Partial<FrameFlowDeps> = {}, running?: string[]) {
    const h = harness(overrides);
    await h.flows.openProject(h.state().projectOptions[0].project);
    if (running)
      h.deps.updateServicesEverywhere("tindrake", reconcileChanges(h.state().services, running));
    h.calls.length = 0;
    return h;
  }

  it("starts only the services not running, dependencies first, and reports each failure", async () => {
    const { flows, calls, state } = await opened(
      {
        startService: async (_p, serviceId) => {
          calls.push(["start", serviceId]);
          if (serviceId === "db") throw new CommandError("Port 5432 is in use", "port-in-use");
          // Started by the core already, for a dependent: what the launch wanted.
          if (serviceId === "storage")
            throw new CommandError("Service storage is already running", "already-running");
        },
      },
      ["frontend", "backend"],
    );
    await flows.launchAll();
    expect(coreCalls(calls)).toEqual([
      ["start", "db"],
      ["start", "storage"],
    ]);
    expect(calls.filter(([kind]) => kind === "error")).toEqual([
      ["error", "Failed to start Database (Convex)", "Port 5432 is in use"],
    ]);
    expect(calls[0]).toEqual(["toast", "Launching services", "Sequencing Tindrake stack..."]);
    expect(calls.at(-1)).toEqual([
      "success",
      "Tindrake is live",
      "Services are starting; monitor logs for readiness.",
    ]);
    // Statuses change only with the core's events; a refused start loses its pending mark.
    expect(state().services.map((s) => s.pendingAction)).toEqual([
      undefined,
      undefined,
      undefined,
      undefined,
    ]);
    expect(state().isOrchestrating).toBe(false);
  });

  it("uses the default message when a start fails without one", async () => {
    const { flows, calls } = await opened(
      { startService: () => Promise.reject(new Error("")) },
      [],
    );
    await flows.launchAll();
    expect(calls).toContainEqual([
      "error",
      "Failed to start Database (Convex)",
      "Unable to trigger service start.",
    ]);
  });

  it("stops the demonstration stack dependents first and confirms each stop", async () => {
    const { flows, calls, deps } = await opened({}, ["frontend", "backend", "storage", "db"]);
    await flows.stopAll();
    expect(coreCalls(calls)).toEqual([
      ["stop", "frontend"],
      ["stop", "backend"],
      ["stop", "storage"],
      ["stop", "db"],
    ]);
    expect(deps.confirmStopped).toHaveBeenCalledTimes(4);
    expect(calls[0]).toEqual(["warning", "Stopping services", "Draining Tindrake stack..."]);
    expect(calls.at(-1)).toEqual([
      "success",
      "Tindrake halted",
      "Shutdown requested for all services.",
    ]);
  });

  it("settles each service with the status its source answers, one after another", async () => {
    // The demonstration store answers a start or a stop with the service's new status.
    const asked: string[] = [];
    const running = () =>
      state()
        .services.filter((s) => s.status === "running")
        .map((s) => s.id)
        .join(",");
    const { flows, state } = await opened(
      {
        startService: async () => {
          asked.push(running());
          return "running";
        },
        stopService: async () => {
          asked.push(running());
          return "stopped";
        },
      },
      [],
    );
    await flows.launchAll();
    expect(asked).toEqual(["", "db", "storage,db", "backend,storage,db"]);
    expect(state().services.every((s) => s.status === "running" && !s.pendingAction)).toBe(true);
    expect(state().projectOptions[0].project.services.every((s) => s.status === "running")).toBe(
      true,
    );
    asked.length = 0;
    await flows.stopAll();
    expect(asked).toEqual([
      "frontend,backend,storage,db",
      "backend,storage,db",
      "storage,db",
      "db",
    ]);
    expect(running()).toBe("");
  });

  it("says so when there is nothing to start or stop", async () => {
    const all = await opened({}, ["frontend", "backend", "storage", "db"]);
    await all.flows.launchAll();
    expect(all.calls).toEqual([
      ["toast", "Services already running", "Tindrake stack has no pending services."],
    ]);
    const none = await opened({}, []);
    await none.flows.stopAll();
    expect(none.calls).toEqual([
      ["toast", "No running services", "Tindrake stack is already stopped."],
    ]);
  });

  it("offers Stop all once any service runs, and no whole-stack run while orchestrating", async () => {
    const { flows, calls, deps, state } = await opened({}, ["storage"]);
    expect(offered("stop-all", state())).toBe(true);
    await flows.stopAll();
    expect(coreCalls(calls)).toEqual([["stop", "storage"]]);
    deps.setState({ isOrchestrating: true });
    expect([offered("launch-all", state()), offered("stop-all", state())]).toEqual([false, false]);
  });

  it("sends every start in dependency order without waiting for any to run", async () => {
    // The core holds each service until what it depends on is ready; the page only asks.
    const { flows, calls, state } = await opened({}, []);
    await flows.launchAll();
    expect(coreCalls(calls)).toEqual([
      ["start", "db"],
      ["start", "storage"],
      ["start", "backend"],
      ["start", "frontend"],
    ]);
    expect(state().services.every((s) => s.pendingAction === "start")).toBe(true);
  });

  it("offers Stop for a service waiting on its dependencies, and stops it", async () => {
    const { flows, calls, deps, state } = await opened({}, []);
    deps.updateServiceEverywhere("tindrake", "backend", (s) => ({
      ...s,
      run: { phase: "waiting", detail: "db (port 5432)" },
    }));
    expect(offered("stop-all", state())).toBe(true);
    await flows.stopAll();
    expect(coreCalls(calls)).toEqual([["stop", "backend"]]);
  });

  it("runs one whole-stack run per project at a time", async () => {
    let release = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const { flows, calls } = await opened(
      {
        startService: async (_p, serviceId) => {
          calls.push(["start", serviceId]);
          await gate;
        },
      },
      [],
    );
    const first = flows.launchAll();
    await Promise.resolve();
    await flows.launchAll();
    expect(calls).toContainEqual([
      "toast",
      "A run is still under way",
      "Tindrake is still being started; try again when it ends.",
    ]);
    release();
    await first;
  });
});

describe("orchestration direction", () => {
  it("is announced for the whole run and cleared at its end, also after failures", async () => {
    const seen: (string | null)[] = [];
    const h = harness({
      setOrchestration: (direction) => seen.push(direction),
      startService: () => Promise.reject(new Error("boom")),
      listRunningServices: async () => ["frontend", "db"],
    });
    await h.flows.openProject(h.state().projectOptions[0].project);
    await h.flows.launchAll();
    await h.flows.stopAll();
    expect(seen).toEqual(["launch", null, "stop", null]);
    expect(h.state().isOrchestrating).toBe(false);
  });
});

describe("leaving a project during a whole-stack run", () => {
  it.each([
    ["launch", "launchAll", "start"],
    ["stop", "stopAll", "stop"],
  ] as const)("a %s run stops touching the page it left", async (_name, flow, verb) => {
    const gates: Array<() => void> = [];
    const request = async (_projectId: string, serviceId: string) => {
      calls.push([verb, serviceId]);
      await new Promise<void>((resolve) => gates.push(resolve));
    };
    const { flows, state, calls, deps } = harness({
      startService: request,
      stopService: request,
    });
    const [tindrake] = state().projectOptions;
    await flows.openProject(tindrake.project);
    // Opening reconciled every service to stopped (nothing runs in the harness).
    if (flow === "stopAll") {
      const running = (s: Service) => ({ ...s, status: "running" as const });
      deps.updateServicesEverywhere("tindrake", {
        frontend: running,
        backend: running,
        storage: running,
        db: running,
      });
    }
    const run = flows[flow]();
    await vi.waitFor(() => expect(gates).toHaveLength(1));
    flows.returnToProjects();
    expect(state().isOrchestrating).toBe(false);
    const other = { id: "other", name: "Other", services: [], logs: {} };
    await flows.openProject(other);
    const toastsBefore = calls.filter(([kind]) => kind !== "start" && kind !== "stop").length;
    while (gates.length > 0 || (await Promise.resolve(false))) {
      gates.shift()?.();
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    await run;
    // The core was still asked for every service; the page of "Other" heard nothing of it.
    expect(coreCalls(calls).length).toBe(4);
    expect(calls.filter(([kind]) => kind !== "start" && kind !== "stop").length).toBe(toastsBefore);
    expect(state().isOrchestrating).toBe(false);
    expect(state().activeProject).toBe(other);
  });

  it("a created or deleted project abandons a list load still under way", () => {
    const abandonProjectLoads = vi.fn();
    const { flows, state } = harness({ abandonProjectLoads });
    flows.handleProjectDeleted(state().projectOptions[0].project.id);
    void flows.handleProjectCreated({
      project: { id: "n", name: "N", services: [], logs: {} },
      description: "",
      tags: [],
    });
    expect(abandonProjectLoads).toHaveBeenCalledTimes(2);
  });

  it("launch-all leaves a service that is already starting alone", async () => {
    const { flows, state, calls, deps } = harness();
    await flows.openProject(state().projectOptions[0].project);
    deps.updateServiceEverywhere("tindrake", "backend", (s) => ({ ...s, pendingAction: "start" }));
    await flows.launchAll();
    expect(coreCalls(calls)).toEqual([
      ["start", "db"],
      ["start", "storage"],
      ["start", "frontend"],
    ]);
  });
});

describe("one service's actions", () => {
  async function opened(overrides: Partial<FrameFlowDeps> = {}) {
    const h = harness({ openUrl: vi.fn(async () => {}), ...overrides });
    await h.flows.openProject(h.state().projectOptions[0].project);
    return h;
  }

  it("logs selects the service and opens the log panel, not the sheet", async () => {
    const { flows, state } = await opened();
    flows.showLogs("db");
    expect(state()).toMatchObject({
      selectedServiceId: "db",
      logsOpen: true,
      serviceSheetOpen: false,
    });
  });

  it("a chosen notification opens its project, then the service's logs", async () => {
    const { flows, state, deps } = harness();
    expect(state().activeProject).toBeNull();
    await flows.showServiceLogs("tindrake", "storage");
    expect(state().activeProject?.id).toBe("tindrake");
    expect(state()).toMatchObject({ selectedServiceId: "storage", logsOpen: true });
    expect(deps.focusService).toHaveBeenCalledWith("storage");
  });

  it("a port taken by a service the page knows offers to stop that one", async () => {
    const text = "Port 3000 is in use by service web of project Other";
    const { flows, calls, toastActions, state, deps } = harness({
      startService: async (_p, serviceId) => {
        calls.push(["start", serviceId]);
        throw new CommandError(text, "port-in-use");
      },
    });
    const web: Service = {
      id: "web",
      name: "web",
      displayName: "Web",
      commands: ["npm start"],
      port: 3000,
      status: "running",
      dependsOn: [],
      tags: [],
    };
    deps.setState({
      projectOptions: [
        ...state().projectOptions,
        {
          project: { id: "other", name: "Other", services: [web], logs: {} },
          description: "",
          tags: [],
        },
      ],
    });
    await flows.openProject(state().projectOptions[0].project);
    const result = await flows.start("frontend"); // port 3000
    expect(result).toMatchObject({ ok: false, message: text, offer: { label: "Stop it" } });
    if (!result.ok) result.offer?.onClick();
    await vi.waitFor(() => expect(coreCalls(calls)).toContainEqual(["stop", "web"]));

    // Nobody the page knows on the port (a hosted database has none): the text alone.
    expect(await flows.start("backend")).toEqual({ ok: false, message: text }); // port 8000
    expect(toastActions).toEqual([]);
  });

  it("open shows and opens the service's port, and does nothing without one", async () => {
    const { flows, calls, deps } = await opened();
    expect(await flows.openAddress("frontend")).toEqual({ ok: true });
    expect(calls.at(-1)).toEqual(["toast", "Opening service", "http://localhost:3000"]);
    expect(deps.openUrl).toHaveBeenCalledWith("http://localhost:3000");
    const before = calls.length;
    expect((await flows.openAddress("db")).ok).toBe(false); // its port is the text "CONVEX"
    expect(calls.length).toBe(before);
    expect(deps.openUrl).toHaveBeenCalledTimes(1);
  });

  it("start marks the service pending until the core reports, then selects it", async () => {
    const { flows, state, calls } = await opened();
    expect(await flows.start("backend")).toEqual({ ok: true });
    expect(coreCalls(calls)).toEqual([["start", "backend"]]);
    const backend = state().services.find((s) => s.id === "backend")!;
    expect([backend.status, backend.pendingAction]).toEqual(["stopped", "start"]);
    expect(state().selectedServiceId).toBe("backend");
    expect(state().serviceSheetOpen).toBe(false);
  });

  it.each([
    ["start", "backend", "service is already running"],
    ["stop", "frontend", "Unable to trigger service stop."],
  ] as const)("a failed %s clears the mark and says why", async (action, id, text) => {
    const reject = () => Promise.reject(action === "start" ? text : {});
    const { flows, state, deps } = await opened({
      startService: reject,
      stopService: reject,
    });
    expect(await flows[action](id)).toEqual({ ok: false, message: text });
    expect(state().services.find((s) => s.id === id)!.pendingAction).toBeUndefined();
    expect(deps.confirmStopped).not.toHaveBeenCalled();
  });
});
