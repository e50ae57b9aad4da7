import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createClient, normalizeProjectOption } from "@/client";
import type { ProjectGitInfo, Service, ServiceStatus } from "@/client";
import { fakeBridge } from "@/test/fake-bridge";
import { createAppStore } from "./app-store";
import type { AppStoreDeps } from "./app-store";
import { describeBranchChanges } from "./git-changes";
import { historyLogEntry } from "./log-entries";
import { reconcileChanges } from "./service-updates";

function service(id: string, status: ServiceStatus, pendingAction?: "start" | "stop"): Service {
  return {
    id,
    name: id,
    displayName: id.toUpperCase(),
    commands: ["run"],
    command: "run",
    status,
    dependsOn: [],
    tags: [],
    ...(pendingAction && { pendingAction }),
  };
}

function fakeToast() {
  return Object.assign(vi.fn(), { error: vi.fn(), success: vi.fn(), warning: vi.fn() });
}

/** A store with project "p" open (services a, b) and listed in the picker next to "q". */
function openStore(services: Service[], deps: Partial<AppStoreDeps> = {}) {
  const toast = fakeToast();
  const store = createAppStore({
    client: createClient(undefined),
    toast: toast as unknown as AppStoreDeps["toast"],
    target: undefined,
    ...deps,
  });
  const project = { id: "p", name: "P", services, logs: {} };
  store.getState().actions.patch({
    activeProject: project,
    services,
    projectOptions: [
      { project, description: "", tags: [] },
      normalizeProjectOption({
        project: { id: "q", name: "Q", services: [service("a", "stopped")] },
      }),
    ],
  });
  return { store, toast, actions: store.getState().actions };
}

const statusesOf = (list: Service[]) => list.map((s) => [s.id, s.status, s.pendingAction]);

describe("reconcileRunning", () => {
  it.each<[string, Service, string[], [ServiceStatus, string | undefined, string?] | "unchanged"]>([
    ["listed, stopped", service("a", "stopped"), ["a"], ["running", undefined]],
    [
      "listed, running with pending stop",
      service("a", "running", "stop"),
      ["a"],
      ["running", undefined],
    ],
    ["listed, running", service("a", "running"), ["a"], "unchanged"],
    [
      "listed, in its setup with the start pending",
      { ...service("a", "running", "start"), run: { phase: "setup", step: 1, steps: 2 } },
      ["a"],
      ["running", undefined, "setup"],
    ],
    ["not listed, running", service("a", "running"), [], ["stopped", undefined]],
    ["not listed, pending start", service("a", "stopped", "start"), [], ["stopped", undefined]],
    [
      "not listed, degraded with pending stop",
      service("a", "degraded", "stop"),
      [],
      ["degraded", undefined],
    ],
    ["not listed, degraded", service("a", "degraded"), [], "unchanged"],
    ["not listed, stopped", service("a", "stopped"), [], "unchanged"],
  ])("%s", (_case, before, running, expected) => {
    const change = reconcileChanges([before], running).a;
    if (expected === "unchanged") {
      expect(change).toBeUndefined();
    } else {
      const after = change!(before);
      const [status, pending, phase] = expected;
      expect([after.status, after.pendingAction, after.run?.phase]).toEqual([
        status,
        pending,
        phase,
      ]);
      expect(after).not.toHaveProperty("pendingAction");
    }
  });

  it("updates every copy of the open project, and nothing for another project", () => {
    const { store, actions } = openStore([
      service("a", "stopped", "start"),
      service("b", "running"),
    ]);
    actions.reconcileRunning("q", ["a"]);
    expect(statusesOf(store.getState().services)).toEqual([
      ["a", "stopped", "start"],
      ["b", "running", undefined],
    ]);
    actions.reconcileRunning("p", ["a"]);
    const state = store.getState();
    const expected = [
      ["a", "running", undefined],
      ["b", "stopped", undefined],
    ];
    expect(statusesOf(state.services)).toEqual(expected);
    expect(statusesOf(state.activeProject!.services)).toEqual(expected);
    expect(statusesOf(state.projectOptions[0]!.project.services)).toEqual(expected);
    expect(statusesOf(state.projectOptions[1]!.project.services)).toEqual([
      ["a", "stopped", undefined],
    ]);
  });

  it("a change for a project that is not open leaves the displayed namesake alone", () => {
    const { store, actions } = openStore([service("a", "stopped")]);
    actions.updateServiceEverywhere("q", "a", (s) => ({ ...s, status: "running" }));
    expect(store.getState().services[0]!.status).toBe("stopped");
    expect(store.getState().projectOptions[1]!.project.services[0]!.status).toBe("running");
  });

  it("an empty change map changes nothing", () => {
    const { store, actions } = openStore([service("a", "stopped")]);
    const before = store.getState();
    actions.updateServicesEverywhere("p", {});
    expect(store.getState()).toBe(before);
  });
});

describe("service events", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(1_760_000_000_000);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const logLine = (line: string, serviceId = "a", projectId = "p") =>
    ({
      projectId,
      serviceId,
      command: "run",
      commandIndex: 0,
      totalCommands: 1,
      stream: "stdout",
      line,
    }) as const;
  const messages = (store: ReturnType<typeof openStore>["store"], serviceId: string) =>
    store.getState().logsByService[serviceId]?.map((entry) => entry.message);

  it("handleServiceLog appends live entries for the open project only", async () => {
    const { store, actions } = openStore([service("a", "running")]);
    actions.handleServiceLog(logLine("other", "a", "q"));
    actions.handleServiceLog(logLine("hi"));
    await Promise.resolve();
    expect(Object.keys(store.getState().logsByService)).toEqual(["a"]);
    expect(store.getState().logsByService.a!.toArray()).toMatchObject([
      { message: "hi", source: "live" },
    ]);
  });

  it("the lines of one delivery reach the state together, in one update", async () => {
    const { store, actions } = openStore([service("a", "running"), service("b", "running")]);
    const updates: string[][] = [];
    store.subscribe((state) =>
      updates.push([...(state.logsByService.a ?? [])].map((e) => e.message)),
    );
    for (let i = 0; i < 1500; i++) actions.handleServiceLog(logLine(`a${i}`));
    actions.handleServiceLog(logLine("b0", "b"));
    expect(updates).toEqual([]);
    await Promise.resolve();
    expect(updates).toHaveLength(1);
    expect(messages(store, "a")).toEqual(Array.from({ length: 1000 }, (_, i) => `a${500 + i}`));
    expect(messages(store, "b")).toEqual(["b0"]);
  });

  it("a status note comes after the lines that arrived before it", async () => {
    const { store, actions } = openStore([service("a", "running")]);
    actions.handleServiceLog(logLine("last words"));
    actions.handleServiceStatus({ projectId: "p", serviceId: "a", status: "stopped" });
    actions.handleServiceLog(logLine("after"));
    await Promise.resolve();
    expect(messages(store, "a")).toEqual(["last words", "Status changed to STOPPED", "after"]);
  });

  it("queued lines of a project closed before they were applied are dropped", async () => {
    const { store, actions } = openStore([service("a", "running")]);
    actions.handleServiceLog(logLine("late"));
    actions.patch({ activeProject: null, logsByService: {} });
    await Promise.resolve();
    expect(store.getState().logsByService).toEqual({});
  });

  it("clearLogs empties one service's list, queued lines included", async () => {
    const { store, actions } = openStore([service("a", "running"), service("b", "running")]);
    actions.appendLog("a", historyLogEntry("a", "stored"));
    actions.appendLog("b", historyLogEntry("b", "kept"));
    actions.handleServiceLog(logLine("queued"));
    actions.clearLogs("a");
    actions.handleServiceLog(logLine("fresh"));
    await Promise.resolve();
    expect(messages(store, "a")).toEqual(["fresh"]);
    expect(messages(store, "b")).toEqual(["kept"]);
  });

  it("a degraded status with a message toasts it and logs it", () => {
    const { store, toast, actions } = openStore([service("a", "running", "stop")]);
    actions.handleServiceStatus({
      projectId: "p",
      serviceId: "a",
      status: "degraded",
      message: "  port in use ",
    });
    expect(statusesOf(store.getState().services)).toEqual([["a", "degraded", undefined]]);
    expect(toast.error).toHaveBeenCalledWith("A degraded", { description: "port in use" });
    expect(store.getState().logsByService.a!.toArray()).toMatchObject([
      { stream: "system", message: "port in use", source: "status" },
    ]);
  });

  it("a degraded status without a message points at the logs", () => {
    const { store, toast, actions } = openStore([service("a", "running")]);
    actions.handleServiceStatus({ projectId: "p", serviceId: "a", status: "degraded" });
    expect(toast.error).toHaveBeenCalledWith("A degraded", {
      description: "Check the logs for details.",
    });
    expect(store.getState().logsByService.a!.at(0)!.message).toBe("Status changed to DEGRADED");
  });

  it("a repeated status leaves the record untouched but still logs", () => {
    const { store, toast, actions } = openStore([service("a", "running")]);
    const before = store.getState().services[0];
    actions.handleServiceStatus({ projectId: "p", serviceId: "a", status: "running" });
    expect(store.getState().services[0]).toBe(before);
    expect(store.getState().logsByService.a!.length).toBe(1);
    expect(toast.error).not.toHaveBeenCalled();
  });

  it("a status for an unknown service or another project changes nothing", () => {
    const { store, actions } = openStore([service("a", "running")]);
    const before = store.getState();
    actions.handleServiceStatus({ projectId: "p", serviceId: "zz", status: "stopped" });
    actions.handleServiceStatus({ projectId: "q", serviceId: "a", status: "stopped" });
    expect(store.getState().services).toBe(before.services);
    expect(store.getState().logsByService).toEqual({});
  });

  it("appendLog keeps other services' entries", () => {
    const { store, actions } = openStore([service("a", "running")]);
    actions.appendLog("b", historyLogEntry("b", "x"));
    actions.appendLog("a", historyLogEntry("a", "y"));
    expect(Object.keys(store.getState().logsByService)).toEqual(["b", "a"]);
  });
});

describe("with the desktop runtime", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const git = (branch: string): ProjectGitInfo => ({
    isMonorepo: true,
    sharedGitRoot: "/r",
    sharedBranch: branch,
    sharedBranches: [branch],
    services: [],
    gitRootToServices: { "/r": ["a"] },
  });

  it("confirmStopped re-reads until the service has left the running list", async () => {
    const answers = [["a"], ["a"], []];
    const fake = fakeBridge({ list_running_services: () => answers.shift() ?? [] });
    const { store, actions } = openStore([service("a", "running", "stop")], {
      client: createClient(fake.bridge),
    });
    const done = actions.confirmStopped("p", "a");
    await vi.runAllTimersAsync();
    await done;
    expect(fake.calls).toHaveLength(3);
    expect(statusesOf(store.getState().services)).toEqual([["a", "stopped", undefined]]);
  });

  it("confirmStopped gives up after five attempts", async () => {
    const fake = fakeBridge({ list_running_services: () => ["a"] });
    const { actions } = openStore([service("a", "running")], { client: createClient(fake.bridge) });
    const done = actions.confirmStopped("p", "a");
    await vi.runAllTimersAsync();
    await done;
    expect(fake.calls).toHaveLength(5);
  });

  it("a project session subscribes, reconciles, polls git and ends it all", async () => {
    const branches = ["main", "main", "feature"];
    const fake = fakeBridge({
      list_running_services: () => ["b"],
      get_project_git_info: () => git(branches.shift() ?? "feature"),
    });
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const { store, actions } = openStore([service("a", "running"), service("b", "stopped")], {
      client: createClient(fake.bridge),
    });
    await actions.refreshGitInfo("p");
    const end = actions.startProjectSession("p");
    await vi.waitFor(() => expect(fake.listenerCount("service-status")).toBe(1));
    expect(statusesOf(store.getState().services)).toEqual([
      ["a", "stopped", undefined],
      ["b", "running", undefined],
    ]);

    await vi.advanceTimersByTimeAsync(10_000);
    expect(store.getState().gitInfo!.sharedBranch).toBe("feature");
    expect(info).toHaveBeenCalledWith(
      "[Keldora][Git] External branch change detected: main → feature",
    );

    fake.emit("service-status", { projectId: "p", serviceId: "a", status: "running" });
    expect(store.getState().services[0]!.status).toBe("running");

    end();
    expect(fake.listenerCount("service-status")).toBe(0);
    const calls = fake.calls.length;
    await vi.advanceTimersByTimeAsync(20_000);
    expect(fake.calls.length).toBe(calls);
  });

  it("the git poll rests while the page is hidden and reads at once when it is shown", async () => {
    const fake = fakeBridge({
      list_running_services: () => [],
      get_project_git_info: () => git("main"),
    });
    const page = Object.assign(new EventTarget(), {
      visibilityState: "visible" as DocumentVisibilityState,
    });
    const { actions } = openStore([], { client: createClient(fake.bridge), page });
    const end = actions.startProjectSession("p");
    const gitReads = () => fake.calls.filter((c) => c.cmd === "get_project_git_info").length;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(gitReads()).toBe(1);
    page.visibilityState = "hidden";
    page.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(gitReads()).toBe(1);
    page.visibilityState = "visible";
    page.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
    expect(gitReads()).toBe(2);
    end();
  });

  it("a session ended before its subscription completed disposes it at once", async () => {
    const fake = fakeBridge({ list_running_services: () => [] });
    const listen = vi.spyOn(fake.bridge, "listen");
    const { actions } = openStore([], { client: createClient(fake.bridge) });
    actions.startProjectSession("p")();
    await vi.waitFor(() =>
      expect(listen).toHaveBeenCalledWith("service-status", expect.any(Function)),
    );
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.listenerCount("service-log")).toBe(0);
    expect(fake.listenerCount("service-status")).toBe(0);
  });

  it("a failed git refresh clears the record; a failed poll keeps it", async () => {
    let fail = false;
    const fake = fakeBridge({
      get_project_git_info: () => {
        if (fail) throw "boom";
        return git("main");
      },
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { store, actions } = openStore([], { client: createClient(fake.bridge) });
    await actions.refreshGitInfo("p");
    fail = true;
    await actions.pollGitInfo("p");
    expect(store.getState().gitInfo!.sharedBranch).toBe("main");
    await actions.refreshGitInfo("p");
    expect(store.getState().gitInfo).toBeNull();
  });

  it("a git record for a project that was closed meanwhile is dropped", async () => {
    const fake = fakeBridge({ get_project_git_info: () => git("main") });
    const { store, actions } = openStore([], { client: createClient(fake.bridge) });
    const pending = actions.refreshGitInfo("p");
    actions.patch({ activeProject: null });
    await pending;
    expect(store.getState().gitInfo).toBeNull();
  });

  it("without the desktop runtime git state is none and no session starts", async () => {
    const { store, actions } = openStore([]);
    actions.patch({ gitInfo: git("main") });
    await actions.refreshGitInfo("p");
    expect(store.getState().gitInfo).toBeNull();
    expect(() => actions.startProjectSession("p")()).not.toThrow();
  });
});

describe("describeBranchChanges", () => {
  const perService = (branches: Record<string, string | null>): ProjectGitInfo => ({
    isMonorepo: false,
    sharedGitRoot: null,
    sharedBranch: null,
    sharedBranches: [],
    services: Object.entries(branches).map(([serviceId, branch]) => ({
      serviceId,
      git:
        branch === null
          ? null
          : { gitRoot: `/${serviceId}`, currentBranch: branch, branches: [], isDirty: false },
    })),
    gitRootToServices: {},
  });

  it("names each service whose known branch changed", () => {
    const before = perService({ a: "main", b: "dev", c: null, d: "main" });
    const after = perService({ a: "feat", b: "dev", c: "main", e: "x" });
    expect(describeBranchChanges(before, after)).toEqual([
      "[Keldora][Git] External branch change for a: main → feat",
    ]);
  });

  it("says nothing without a previous record or across record kinds", () => {
    expect(describeBranchChanges(null, perService({ a: "x" }))).toEqual([]);
    const mono: ProjectGitInfo = { ...perService({}), isMonorepo: true, sharedBranch: "main" };
    expect(describeBranchChanges(mono, perService({ a: "x" }))).toEqual([]);
  });
});

describe("loading the project list", () => {
  it("stores the list and clears the loading flag", async () => {
    const store = createAppStore({ client: createClient(undefined), target: undefined });
    expect(store.getState().isLoadingProjects).toBe(true);
    await store.getState().actions.loadProjects();
    expect(store.getState().projectOptions.map((o) => o.project.id)).toEqual(["tindrake"]);
    expect(store.getState().isLoadingProjects).toBe(false);
  });

  it("a failed list shows the core's reason, keeps what was listed and is read again on demand", async () => {
    let answer: () => unknown = () => {
      throw "database is locked";
    };
    const fake = fakeBridge({ get_project_options: () => answer() });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const store = createAppStore({ client: createClient(fake.bridge), target: undefined });
    await store.getState().actions.loadProjects();
    expect(store.getState()).toMatchObject({
      projectOptions: [],
      projectsError: "database is locked",
      isLoadingProjects: false,
    });
    answer = () => [{ project: { id: "mine", name: "Mine", services: [] } }];
    await store.getState().actions.loadProjects();
    expect(store.getState().projectOptions.map((o) => o.project.id)).toEqual(["mine"]);
    expect(store.getState().projectsError).toBeNull();
  });

  it("a load that failed before the first connection is tried again once it stands", async () => {
    const answers: Array<() => unknown> = [
      () => {
        throw "not connected to Keldora";
      },
      () => {
        throw "still failing";
      },
    ];
    const fake = fakeBridge({ get_project_options: () => answers.shift()!() });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const store = createAppStore({ client: createClient(fake.bridge), target: undefined });
    const { actions } = store.getState();
    actions.watchConnection();
    await actions.loadProjects();
    fake.emit("bridge-connection", { state: "connected", reconnected: false });
    await vi.waitFor(() => expect(store.getState().projectsError).toBe("still failing"));
    fake.emit("bridge-connection", { state: "disconnected", reconnected: false });
    fake.emit("bridge-connection", { state: "connected", reconnected: true });
    await Promise.resolve();
    expect(fake.calls.filter((c) => c.cmd === "get_project_options")).toHaveLength(2);
  });

  it("drops a list that arrives after the loads were abandoned", async () => {
    const store = createAppStore({ client: createClient(undefined), target: undefined });
    const pending = store.getState().actions.loadProjects();
    store.getState().actions.abandonProjectLoads();
    await pending;
    expect(store.getState().projectOptions).toEqual([]);
  });
});

describe("reads that fail, overlap or race", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const git = (branch: string): ProjectGitInfo => ({
    isMonorepo: true,
    sharedGitRoot: "/r",
    sharedBranch: branch,
    sharedBranches: [branch],
    services: [],
    gitRootToServices: { "/r": ["a"] },
  });

  it("a failed running list is never taken for 'nothing runs'", async () => {
    const fake = fakeBridge({
      list_running_services: () => {
        throw "the connection to Keldora was lost";
      },
      get_project_git_info: () => {
        throw "the connection to Keldora was lost";
      },
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const services = [service("a", "running"), service("b", "running", "stop")];
    const { store, actions } = openStore(services, { client: createClient(fake.bridge) });

    const end = actions.startProjectSession("p");
    await vi.waitFor(() =>
      expect(error).toHaveBeenCalledWith(
        "[Keldora][App] Failed to reconcile running services",
        "the connection to Keldora was lost",
      ),
    );
    end();
    const confirm = actions.confirmStopped("p", "b");
    await vi.runAllTimersAsync();
    await confirm;
    await actions.refreshGitInfo("p");

    expect(statusesOf(store.getState().services)).toEqual([
      ["a", "running", undefined],
      ["b", "running", "stop"],
    ]);
    expect(error).toHaveBeenCalledWith(
      "[Keldora][App] Failed to fetch git info",
      "the connection to Keldora was lost",
    );
  });

  it("listens for events before it reads the running list", async () => {
    const order: string[] = [];
    const fake = fakeBridge({ list_running_services: () => (order.push("list"), []) });
    const listen = fake.bridge.listen;
    fake.bridge.listen = (event, handler) => (order.push(event), listen(event, handler));
    const { actions } = openStore([], { client: createClient(fake.bridge) });
    const end = actions.startProjectSession("p");
    await vi.waitFor(() => expect(order).toContain("list"));
    end();
    expect(order.slice(1)).toEqual(["service-log", "service-status", "list"]);
  });

  it("the git poll never overlaps itself, keeps an equal record and lets no old answer win", async () => {
    const pending: Array<(info: ProjectGitInfo) => void> = [];
    const fake = fakeBridge({
      get_project_git_info: () => new Promise<ProjectGitInfo>((done) => pending.push(done)),
    });
    const { store, actions } = openStore([], { client: createClient(fake.bridge) });

    const first = actions.pollGitInfo("p");
    const skipped = actions.pollGitInfo("p");
    await skipped;
    await vi.waitFor(() => expect(pending).toHaveLength(1));
    pending[0](git("main"));
    await first;
    const kept = store.getState().gitInfo;
    expect(kept!.sharedBranch).toBe("main");

    const equal = actions.pollGitInfo("p");
    await vi.waitFor(() => expect(pending).toHaveLength(2));
    pending[1](git("main"));
    await equal;
    expect(store.getState().gitInfo).toBe(kept);

    // A slow poll answered after a later refresh does not overwrite it.
    const slow = actions.pollGitInfo("p");
    const fresh = actions.refreshGitInfo("p");
    await vi.waitFor(() => expect(pending).toHaveLength(4));
    pending[3](git("feature"));
    await fresh;
    pending[2](git("old"));
    await slow;
    expect(store.getState().gitInfo!.sharedBranch).toBe("feature");
  });

  it("after the socket is back it reconciles and refreshes git; a refused tab says so", async () => {
    let running: string[] = [];
    const fake = fakeBridge({
      list_running_services: () => running,
      get_project_git_info: () => git("main"),
    });
    const { store, actions } = openStore([service("a", "stopped")], {
      client: createClient(fake.bridge),
    });
    const stopWatching = actions.watchConnection();
    const end = actions.startProjectSession("p");
    await vi.waitFor(() => expect(fake.calls.map((c) => c.cmd)).toContain("list_running_services"));
    expect(store.getState().gitInfo).toBeNull();

    running = ["a"];
    fake.emit("bridge-connection", { state: "disconnected", reconnected: false });
    expect(store.getState().connection).toBe("disconnected");
    fake.emit("bridge-connection", { state: "connected", reconnected: true });
    await vi.waitFor(() => expect(store.getState().services[0]!.status).toBe("running"));
    await vi.waitFor(() => expect(store.getState().gitInfo?.sharedBranch).toBe("main"));

    fake.emit("bridge-connection", { state: "refused", reconnected: false });
    expect(store.getState().connection).toBe("refused");
    end();
    stopWatching();
  });

  it("stored lines come before the live ones that arrived while they were read, each once; a reconnect reads them again", async () => {
    const storedLine = (seq: number, run: number) => ({
      seq,
      serviceId: "a",
      run,
      stream: "stdout",
      time: seq,
      line: `line ${seq}`,
    });
    const liveLine = (seq: number, run: number) => ({
      projectId: "p",
      serviceId: "a",
      command: "run",
      commandIndex: 0,
      totalCommands: 1,
      stream: "stdout",
      line: `line ${seq}`,
      run,
      seq,
      time: seq,
    });
    const answers: Array<(page: unknown) => void> = [];
    const fake = fakeBridge({
      list_running_services: () => ["a"],
      get_project_git_info: () => null,
      "shell:subscribe": () => null,
      query_logs: () => new Promise((resolve) => answers.push(resolve)),
    });
    const { store, actions } = openStore([service("a", "running")], {
      client: createClient(fake.bridge),
    });
    const shown = () => store.getState().logsByService.a?.map((entry) => entry.message);
    const end = actions.startProjectSession("p");
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    expect(fake.calls.find((c) => c.cmd === "query_logs")!.args).toEqual({
      projectId: "p",
      serviceIds: ["a"],
      limit: 1000,
    });
    // Printed before the read (so stored too) and after it.
    fake.emit("service-log", liveLine(3, 2));
    fake.emit("service-log", liveLine(4, 2));
    answers[0]!({ lines: [storedLine(1, 1), storedLine(2, 2), storedLine(3, 2)], more: false });
    await vi.waitFor(() =>
      expect(shown()).toEqual(["line 1", "earlier run", "line 2", "line 3", "line 4"]),
    );

    fake.emit("bridge-connection", { state: "connected", reconnected: true });
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    fake.emit("service-log", liveLine(6, 2));
    answers[1]!({
      lines: [storedLine(3, 2), storedLine(4, 2), storedLine(5, 2), storedLine(6, 2)],
      more: true,
    });
    await vi.waitFor(() => expect(shown()).toEqual(["line 3", "line 4", "line 5", "line 6"]));
    end();
  });

  it("stored lines a clear removed stay away, also when the clear came while they were read", async () => {
    let answer: (page: unknown) => void = () => {};
    const fake = fakeBridge({
      query_logs: () => new Promise((resolve) => (answer = resolve)),
    });
    const { store, actions } = openStore([service("a", "stopped")], {
      client: createClient(fake.bridge),
    });
    const loaded = actions.loadHistory("p");
    await vi.waitFor(() => expect(fake.calls).toHaveLength(1));
    actions.clearLogs("a");
    answer({
      lines: [{ seq: 1, serviceId: "a", run: 1, stream: "stdout", time: 1, line: "old" }],
      more: false,
    });
    await loaded;
    expect(store.getState().logsByService.a?.length).toBe(0);

    // A clear after lines with seqs: a later read leaves those out too.
    const stored = (seq: number) => ({
      seq,
      serviceId: "a",
      run: 1,
      stream: "stdout",
      time: seq,
      line: `line ${seq}`,
    });
    const again = actions.loadHistory("p");
    await vi.waitFor(() => expect(fake.calls).toHaveLength(2));
    answer({ lines: [stored(1), stored(2)], more: false });
    await again;
    expect(store.getState().logsByService.a?.map((e) => e.message)).toEqual(["line 1", "line 2"]);
    actions.clearLogs("a");
    const third = actions.loadHistory("p");
    await vi.waitFor(() => expect(fake.calls).toHaveLength(3));
    answer({ lines: [stored(1), stored(2), stored(3)], more: false });
    await third;
    expect(store.getState().logsByService.a?.map((e) => e.message)).toEqual(["line 3"]);
  });

  it("a long setup keeps the service starting until the chain reports", () => {
    const { store, actions } = openStore([
      service("a", "stopped", "start"),
      service("b", "stopped"),
    ]);
    const starting = {
      projectId: "p",
      status: "stopped" as const,
      phase: "starting" as const,
      message: "Starting service...",
    };
    actions.handleServiceStatus({ ...starting, serviceId: "a" });
    // A start made elsewhere (another tab) shows the same way.
    actions.handleServiceStatus({ ...starting, serviceId: "b" });
    expect(statusesOf(store.getState().services)).toEqual([
      ["a", "stopped", "start"],
      ["b", "stopped", "start"],
    ]);
    actions.handleServiceStatus({ ...starting, serviceId: "a", phase: "setup", step: 1, steps: 2 });
    expect(statusesOf(store.getState().services)[0]).toEqual(["a", "stopped", "start"]);
    actions.handleServiceStatus({
      projectId: "p",
      serviceId: "a",
      status: "running",
      phase: "running",
    });
    actions.handleServiceStatus({
      projectId: "p",
      serviceId: "b",
      status: "stopped",
      phase: "ended",
    });
    expect(statusesOf(store.getState().services)).toEqual([
      ["a", "running", undefined],
      ["b", "stopped", undefined],
    ]);
  });

  it("a message never decides the state: only the phase does", () => {
    const { store, actions } = openStore([service("a", "stopped")]);
    actions.handleServiceStatus({
      projectId: "p",
      serviceId: "a",
      status: "stopped",
      message: "Starting service...",
    });
    expect(statusesOf(store.getState().services)).toEqual([["a", "stopped", undefined]]);
  });

  it("a crash about to be restarted shows on the card without a toast", () => {
    const { store, toast, actions } = openStore([service("a", "running")]);
    actions.handleServiceStatus({
      projectId: "p",
      serviceId: "a",
      status: "degraded",
      phase: "restarting",
      restarts: 1,
      retryInMs: 2000,
      message: "Command `npm start` failed with exit code 1",
    });
    expect(toast.error).not.toHaveBeenCalled();
    expect(store.getState().services[0]!.run).toMatchObject({ phase: "restarting", restarts: 1 });
    actions.handleServiceStatus({
      projectId: "p",
      serviceId: "a",
      status: "error",
      phase: "ended",
      restarts: 5,
      message: "stopped restarting after 5 crashes in 2 minutes",
    });
    expect(toast.error).toHaveBeenCalledWith("A stopped", {
      description: "stopped restarting after 5 crashes in 2 minutes",
    });
  });
});

describe("services created, edited and deleted in the sheet", () => {
  const where = (store: ReturnType<typeof openStore>["store"], id: string) => {
    const state = store.getState();
    const has = (list: Service[]) => list.some((s) => s.id === id);
    return {
      services: has(state.services),
      project: has(state.activeProject!.services),
      option: has(state.projectOptions[0]!.project.services),
      otherOption: has(state.projectOptions[1]!.project.services),
      logs: Object.hasOwn(state.logsByService, id),
    };
  };

  it("a created service joins the three copies with an empty log list", () => {
    const { store, actions } = openStore([service("a", "stopped")]);
    actions.addService("p", service("c", "stopped"));
    expect(where(store, "c")).toEqual({
      services: true,
      project: true,
      option: true,
      otherOption: false,
      logs: true,
    });
    expect(store.getState().services.map((s) => s.id)).toEqual(["a", "c"]);
    expect(store.getState().logsByService.c!.toArray()).toEqual([]);
  });

  it("an edited service keeps the status and pending action shown", () => {
    const { store, actions } = openStore([
      service("a", "stopped", "start"),
      service("b", "stopped"),
    ]);
    const before = store.getState().services[1];
    actions.replaceService("p", { ...service("a", "stopped"), displayName: "Renamed" });
    const [a, b] = store.getState().services;
    expect([a!.displayName, a!.status, a!.pendingAction]).toEqual(["Renamed", "stopped", "start"]);
    expect(store.getState().activeProject!.services[0]!.displayName).toBe("Renamed");
    expect(store.getState().projectOptions[0]!.project.services[0]!.displayName).toBe("Renamed");
    expect(b).toBe(before);
  });

  it("a deleted service leaves every copy, its log list, its queued lines and the selection", async () => {
    const { store, actions } = openStore([service("a", "running"), service("b", "stopped")]);
    actions.appendLog("a", historyLogEntry("a", "stored"));
    actions.patch({ selectedServiceId: "a" });
    actions.handleServiceLog({
      projectId: "p",
      serviceId: "a",
      command: "run",
      commandIndex: 0,
      totalCommands: 1,
      stream: "stdout",
      line: "queued",
    });
    actions.removeService("p", "a");
    // The chain's last line, answered after the deletion, must not bring the list back.
    actions.handleServiceLog({
      projectId: "p",
      serviceId: "a",
      command: "run",
      commandIndex: 0,
      totalCommands: 1,
      stream: "system",
      line: "Process stopped",
    });
    await Promise.resolve();
    expect(where(store, "a")).toEqual({
      services: false,
      project: false,
      option: false,
      otherOption: true,
      logs: false,
    });
    expect(store.getState().selectedServiceId).toBeNull();
    expect(store.getState().services.map((s) => s.id)).toEqual(["b"]);
  });
});
