import { describe, expect, it, vi } from "vitest";
import { fakeBridge } from "@/test/fake-bridge";
import { createClient } from "./api";
import { CommandError, errorCode } from "./bridge";
import type { KeldoraClient } from "./api";
import type { Service } from "./types";

const backend: Service = {
  id: "backend",
  name: "backend",
  displayName: "Backend",
  description: "",
  directory: "services/backend",
  port: 8000,
  command: "uv run main:app",
  commands: ["uv sync", "uv run main:app"],
  status: "stopped",
  dependsOn: [],
  tags: [],
  pendingAction: "start",
};

describe("commands and their arguments", () => {
  it.each<[string, (c: KeldoraClient) => Promise<unknown>, string, Record<string, unknown>]>([
    ["fetchProjects", (c) => c.fetchProjects(), "get_project_options", {}],
    [
      "createProject",
      (c) => c.createProject(" P ", " d "),
      "create_project",
      { payload: { name: "P", description: "d" } },
    ],
    [
      "createProject without description",
      (c) => c.createProject("P"),
      "create_project",
      { payload: { name: "P", description: "" } },
    ],
    [
      "createService",
      (c) => c.createService(" p ", " Api ", undefined, [" a ", " "], " dir ", 3001),
      "create_service",
      {
        payload: {
          projectId: "p",
          name: "Api",
          description: "",
          commands: ["a"],
          directory: "dir",
          port: "3001",
        },
      },
    ],
    [
      "createService without directory and port",
      (c) => c.createService("p", "Api", " d ", ["a"], "  ", " "),
      "create_service",
      { payload: { projectId: "p", name: "Api", description: "d", commands: ["a"] } },
    ],
    [
      "updateService",
      (c) => c.updateService("p", backend, " B ", "", " ", [" x ", ""], " 9000 "),
      "update_service",
      {
        payload: {
          projectId: "p",
          serviceId: "backend",
          displayName: "B",
          description: "",
          commands: ["x"],
          port: "9000",
        },
      },
    ],
    ["deleteProject", (c) => c.deleteProject(" p "), "delete_project", { projectId: "p" }],
    [
      "deleteService",
      (c) => c.deleteService("p", "s"),
      "delete_service",
      { projectId: "p", serviceId: "s" },
    ],
    [
      "startService",
      (c) => c.startService("p", "s"),
      "start_service",
      { projectId: "p", serviceId: "s" },
    ],
    [
      "stopService",
      (c) => c.stopService("p", "s"),
      "stop_service",
      { projectId: "p", serviceId: "s" },
    ],
    [
      "listRunningServices",
      (c) => c.listRunningServices("p"),
      "list_running_services",
      { projectId: "p" },
    ],
    [
      "fetchServiceUsage",
      (c) => c.fetchServiceUsage(" p "),
      "get_service_usage",
      { projectId: "p" },
    ],
    [
      "persistServiceStatuses",
      (c) => c.persistServiceStatuses("p", [{ serviceId: "s", status: "running" }]),
      "bulk_set_service_statuses",
      { updates: [{ projectId: "p", serviceId: "s", status: "running" }] },
    ],
    [
      "fetchProjectGitInfo",
      (c) => c.fetchProjectGitInfo("p"),
      "get_project_git_info",
      { projectId: "p" },
    ],
    [
      "switchBranch",
      (c) => c.switchBranch(" /r ", " main "),
      "switch_branch",
      { payload: { gitRoot: "/r", branch: "main" } },
    ],
    ["fetchBranches", (c) => c.fetchBranches("/r"), "fetch_branches", { gitRoot: "/r" }],
    [
      "ptySpawn",
      (c) => c.ptySpawn({ directory: " ", cols: 80, rows: 24 }),
      "pty_spawn",
      { payload: { cols: 80, rows: 24 } },
    ],
    [
      "ptyWrite keeps data as typed",
      (c) => c.ptyWrite("s", " ls\n"),
      "pty_write",
      { payload: { sessionId: "s", data: " ls\n" } },
    ],
    [
      "ptyResize",
      (c) => c.ptyResize("s", 100, 30),
      "pty_resize",
      { payload: { sessionId: "s", cols: 100, rows: 30 } },
    ],
    ["ptyClose", (c) => c.ptyClose("s"), "pty_close", { payload: { sessionId: "s" } }],
    ["ptyGetBuffer", (c) => c.ptyGetBuffer("s"), "pty_get_buffer", { payload: { sessionId: "s" } }],
    [
      "ptyHasSession",
      (c) => c.ptyHasSession("s"),
      "pty_has_session",
      { payload: { sessionId: "s" } },
    ],
  ])("%s", async (_case, call, cmd, args) => {
    const fake = fakeBridge(new Proxy({}, { get: () => () => null }));
    vi.spyOn(console, "error").mockImplementation(() => {});
    await call(createClient(fake.bridge)).catch(() => {});
    expect(fake.calls).toEqual([{ cmd, args }]);
  });

  it.each<[string, (c: KeldoraClient) => Promise<unknown>]>([
    ["createProject with a blank name", (c) => c.createProject("  ")],
    ["createService with no commands", (c) => c.createService("p", "a", "", [" "])],
    [
      "updateService with no command at all",
      (c) => c.updateService("p", { ...backend, command: "" }, "B", "", "", [""]),
    ],
    ["startService with a blank id", (c) => c.startService("p", " ")],
    ["persistServiceStatuses with no updates", (c) => c.persistServiceStatuses("p", [])],
    ["listRunningServices with a blank id", (c) => c.listRunningServices("")],
    ["fetchServiceUsage with a blank id", (c) => c.fetchServiceUsage(" ")],
    ["switchBranch with a blank branch", (c) => c.switchBranch("/r", " ")],
  ])("%s calls nothing", async (_case, call) => {
    const fake = fakeBridge();
    await call(createClient(fake.bridge));
    expect(fake.calls).toEqual([]);
  });
});

describe("results", () => {
  it("normalises what the core returns", async () => {
    const fake = fakeBridge({
      get_project_options: () => [
        {
          project: {
            id: "p",
            name: "P",
            services: [{ id: "s", commands: ["a", "b"], port: null }],
            logs: {},
          },
          description: "",
          tags: [],
        },
      ],
      list_running_services: () => "not a list",
      get_service_usage: () => [
        { serviceId: "s", cpuPercent: 12.5, memoryBytes: 1048576, ports: [3000, "x", 70000] },
        { serviceId: "t", cpuPercent: null, memoryBytes: "lots", ports: null },
        { cpuPercent: 1 },
      ],
      fetch_branches: () => ({ main: true }),
      pty_has_session: () => true,
    });
    const client = createClient(fake.bridge);
    const [option] = await client.fetchProjects();
    expect(option!.project.services[0]).toEqual({
      id: "s",
      commands: ["a", "b"],
      command: "b",
      dependsOn: [],
      tags: [],
    });
    expect(await client.listRunningServices("p")).toEqual([]);
    expect(await client.fetchServiceUsage("p")).toEqual([
      { serviceId: "s", cpuPercent: 12.5, memoryBytes: 1048576, ports: [3000] },
      { serviceId: "t", cpuPercent: null, memoryBytes: null, ports: [] },
    ]);
    expect(await client.fetchBranches("/r")).toEqual([]);
    expect(await client.ptyHasSession("s")).toBe(true);
  });
});

describe("failures", () => {
  const failing = () => createClient(fakeBridge().bridge);

  it.each<[string, (c: KeldoraClient) => Promise<unknown>, string, unknown]>([
    [
      "listRunningServices",
      (c) => c.listRunningServices("p"),
      "Failed to fetch running services",
      [],
    ],
    [
      "persistServiceStatuses",
      (c) => c.persistServiceStatuses("p", [{ serviceId: "s", status: "stopped" }]),
      "Failed to persist bulk service status updates",
      undefined,
    ],
    [
      "fetchProjectGitInfo",
      (c) => c.fetchProjectGitInfo("p"),
      "Failed to fetch project git info",
      undefined,
    ],
    [
      "switchBranch",
      (c) => c.switchBranch("/r", "main"),
      "Failed to switch branch",
      { success: false, error: "Unknown command: switch_branch" },
    ],
    ["fetchServiceUsage", (c) => c.fetchServiceUsage("p"), "Failed to fetch service usage", []],
    ["ptySpawn", (c) => c.ptySpawn(), "Failed to spawn PTY session", undefined],
    ["ptyWrite", (c) => c.ptyWrite("s", "x"), "Failed to write to PTY session", false],
    ["ptyResize", (c) => c.ptyResize("s", 1, 1), "Failed to resize PTY session", false],
    ["ptyClose", (c) => c.ptyClose("s"), "Failed to close PTY session", false],
    ["ptyGetBuffer", (c) => c.ptyGetBuffer("s"), "Failed to get PTY buffer", undefined],
    ["ptyHasSession", (c) => c.ptyHasSession("s"), "Failed to check PTY session", false],
  ])("%s logs its line and returns its fallback", async (_case, call, text, fallback) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await call(failing())).toEqual(fallback);
    expect(error).toHaveBeenCalledWith(`[Keldora][API] ${text}`, expect.anything());
  });

  it.each<[string, (c: KeldoraClient) => Promise<unknown>, string, string]>([
    ["fetchProjects", (c) => c.fetchProjects(), "get_project_options", "Failed to fetch projects"],
    ["createProject", (c) => c.createProject("P"), "create_project", "Failed to create project"],
    [
      "createService",
      (c) => c.createService("p", "a", "", ["x"]),
      "create_service",
      "Failed to create service",
    ],
    [
      "updateService",
      (c) => c.updateService("p", backend, "Renamed", "", "", ["npm start"]),
      "update_service",
      "Failed to update service",
    ],
    ["deleteProject", (c) => c.deleteProject("p"), "delete_project", "Failed to delete project"],
    [
      "deleteService",
      (c) => c.deleteService("p", "s"),
      "delete_service",
      "Failed to delete service",
    ],
    ["startService", (c) => c.startService("p", "s"), "start_service", "Failed to start service"],
    ["stopService", (c) => c.stopService("p", "s"), "stop_service", "Failed to stop service"],
    ["fetchBranches", (c) => c.fetchBranches("/r"), "fetch_branches", "Failed to fetch branches"],
  ])("%s logs and passes the core's error on", async (_case, call, cmd, text) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const failure = new CommandError(`Unknown command: ${cmd}`);
    await expect(call(failing())).rejects.toEqual(failure);
    expect(error).toHaveBeenCalledWith(`[Keldora][API] ${text}`, failure);
  });

  it("fetchProjects rejects an answer that is not a list", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const client = createClient(fakeBridge({ get_project_options: () => ({}) }).bridge);
    await expect(client.fetchProjects()).rejects.toThrow("The project list could not be read");
  });

  it.each([
    ["a bridge that names the failure", true],
    ["a bridge that gives only the text", false],
  ])("startService keeps the core's code through %s", async (_name, withCall) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = fakeBridge({
      start_service: () => {
        throw withCall
          ? { text: "Port 5432 is in use", code: "port-in-use" }
          : "Port 5432 is in use";
      },
    });
    const bridge = withCall ? fake.bridge : { ...fake.bridge, call: undefined };
    const rejection = await createClient(bridge)
      .startService("p", "s")
      .catch((e: unknown) => e);
    expect(rejection).toBeInstanceOf(CommandError);
    expect((rejection as CommandError).message).toBe("Port 5432 is in use");
    expect(errorCode(rejection)).toBe(withCall ? "port-in-use" : undefined);
  });

  it("a refused edit rejects with the core's text and code", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const fake = fakeBridge({
      update_service: () => {
        throw { text: "Directory does not exist: /nowhere", code: "bad-directory" };
      },
    });
    const rejection = await createClient(fake.bridge)
      .updateService("p", backend, "Renamed", "", "/nowhere", ["npm start"])
      .catch((e: unknown) => e);
    expect(rejection).toBeInstanceOf(CommandError);
    expect((rejection as CommandError).message).toBe("Directory does not exist: /nowhere");
    expect(errorCode(rejection)).toBe("bad-directory");
  });
});

describe("event sanitising", () => {
  it("service-log deliveries reach the handler in their page form", async () => {
    const fake = fakeBridge();
    const onLog = vi.fn();
    await createClient(fake.bridge).subscribeServiceEvents({ onLog });
    fake.emit("service-log", undefined);
    fake.emit("service-log", {
      projectId: "p",
      serviceId: "s",
      command: "c",
      totalCommands: 0,
      stream: "weird",
    });
    fake.emit("service-log", {
      projectId: "p",
      serviceId: "s",
      command: "c",
      commandIndex: 2,
      totalCommands: 3,
      stream: "stderr",
      line: "oops",
    });
    expect(onLog.mock.calls).toEqual([
      [
        {
          projectId: "p",
          serviceId: "s",
          command: "c",
          commandIndex: 0,
          totalCommands: 1,
          stream: "stdout",
          line: "",
        },
      ],
      [
        {
          projectId: "p",
          serviceId: "s",
          command: "c",
          commandIndex: 2,
          totalCommands: 3,
          stream: "stderr",
          line: "oops",
        },
      ],
    ]);
  });

  it.each([
    ["no payload", undefined, false],
    ["unknown status", { projectId: "p", serviceId: "s", status: "starting" }, false],
    ["no status", { projectId: "p", serviceId: "s" }, false],
    [
      "valid status",
      { projectId: "p", serviceId: "s", status: "degraded", message: "port in use" },
      true,
    ],
  ])("service-status with %s", async (_case, payload, delivered) => {
    const fake = fakeBridge();
    const onStatus = vi.fn();
    await createClient(fake.bridge).subscribeServiceEvents({ onStatus });
    fake.emit("service-status", payload);
    expect(onStatus.mock.calls).toEqual(delivered ? [[payload]] : []);
  });

  it("registers only the listeners it has handlers for, and the disposer ends them", async () => {
    const fake = fakeBridge();
    const dispose = await createClient(fake.bridge).subscribeServiceEvents({ onStatus: () => {} });
    expect([fake.listenerCount("service-log"), fake.listenerCount("service-status")]).toEqual([
      0, 1,
    ]);
    dispose();
    dispose();
    expect(fake.listenerCount("service-status")).toBe(0);
  });

  it("a failing unlisten is logged and the others still run", async () => {
    const fake = fakeBridge();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const listen = fake.bridge.listen;
    let first = true;
    fake.bridge.listen = (event, handler) => {
      const unlisten = listen(event, handler);
      if (!first) return unlisten;
      first = false;
      return () => {
        unlisten();
        throw new Error("gone");
      };
    };
    const dispose = await createClient(fake.bridge).subscribeServiceEvents({
      onLog: () => {},
      onStatus: () => {},
    });
    dispose();
    expect(error).toHaveBeenCalledWith(
      "[Keldora][API] Failed to dispose event listener",
      expect.any(Error),
    );
    expect(fake.listenerCount("service-status")).toBe(0);
  });

  it("a failed registration is logged, ends what was registered and gives a do-nothing disposer", async () => {
    const fake = fakeBridge();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const listen = fake.bridge.listen;
    fake.bridge.listen = (event, handler) => {
      if (event === "pty-exit") throw new Error("no events");
      return listen(event, handler);
    };
    const dispose = await createClient(fake.bridge).subscribePtyEvents({
      onOutput: () => {},
      onExit: () => {},
    });
    expect(error).toHaveBeenCalledWith(
      "[Keldora][API] Failed to register PTY event listeners",
      expect.any(Error),
    );
    expect(fake.listenerCount("pty-output")).toBe(0);
    expect(() => dispose()).not.toThrow();
  });

  it("pty events pass session id and data or exit code, and ignore empty deliveries", async () => {
    const fake = fakeBridge();
    const onOutput = vi.fn();
    const onExit = vi.fn();
    await createClient(fake.bridge).subscribePtyEvents({ onOutput, onExit });
    fake.emit("pty-output", null);
    fake.emit("pty-output", { sessionId: "a", data: "$ " });
    fake.emit("pty-exit", { sessionId: "a", exitCode: null });
    expect(onOutput.mock.calls).toEqual([[{ sessionId: "a", data: "$ " }]]);
    expect(onExit.mock.calls).toEqual([[{ sessionId: "a", exitCode: null }]]);
  });

  it("a listener removed while deliveries are queued receives none of them", async () => {
    const fake = fakeBridge();
    const onLog = vi.fn();
    const handlers: Array<(payload: unknown) => void> = [];
    const listen = fake.bridge.listen;
    fake.bridge.listen = (event, handler) => {
      handlers.push(handler);
      return listen(event, handler);
    };
    const dispose = await createClient(fake.bridge).subscribeServiceEvents({ onLog });
    dispose();
    handlers[0]!({ projectId: "p", serviceId: "s", line: "late" });
    expect(onLog).not.toHaveBeenCalled();
  });
});
