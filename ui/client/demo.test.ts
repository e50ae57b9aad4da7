import { describe, expect, it, vi } from "vitest";
import { createClient } from "./api";
import { DEMO_PROJECT_OPTIONS } from "./demo-data";
import { DEMO_START_MS, DEMO_STOP_MS, DemoStore } from "./demo-store";
import { queryDemoLogs } from "./demo-logs";
import { shortRandomId, toSlug } from "./demo-ids";
import type { LogPage, LogQuery } from "./types";

const demoClient = () => createClient(undefined);

describe("demo ids", () => {
  it.each([
    ["  My App!  ", "my-app"],
    ["Hello   World", "hello-world"],
    ["--Already-Slugged--", "already-slugged"],
    ["Ünïcode Ñame", "n-code-ame"],
    ["!!!", ""],
  ])("toSlug(%j) is %j", (name, slug) => {
    expect(toSlug(name)).toBe(slug);
  });

  it("shortRandomId is six base-36 characters, with or without randomUUID", () => {
    expect(shortRandomId()).toMatch(/^[0-9a-f]{6}$/);
    vi.spyOn(globalThis.crypto, "randomUUID").mockImplementation(undefined as never);
    vi.spyOn(Math, "random").mockReturnValueOnce(0.5).mockReturnValue(0.123456789);
    expect(shortRandomId()).toMatch(/^[0-9a-z]{6}$/);
  });

  it("project ids are slugs made unique with a fresh suffix", async () => {
    const client = demoClient();
    expect((await client.createProject("  My App!  "))!.project.id).toBe("my-app");
    expect((await client.createProject("My App"))!.project.id).toMatch(/^my-app-[0-9a-z]{6}$/);
    expect((await client.createProject("!!!"))!.project.id).toMatch(/^project-[0-9a-z]{6}$/);
  });

  it("a taken suffix is drawn again from the base", async () => {
    const uuids = ["aaaaaa00-0000", "aaaaaa00-0000", "bbbbbb00-0000"];
    vi.spyOn(globalThis.crypto, "randomUUID").mockImplementation(
      () => uuids.shift() as `${string}-${string}-${string}-${string}-${string}`,
    );
    const client = demoClient();
    await client.createProject("x");
    expect((await client.createProject("x"))!.project.id).toBe("x-aaaaaa");
    expect((await client.createProject("x"))!.project.id).toBe("x-bbbbbb");
  });

  it("service ids are unique within their project", async () => {
    const client = demoClient();
    const first = await client.createService("tindrake", "Api", "", ["run"]);
    const second = await client.createService("tindrake", "api", "", ["run"]);
    const unnamed = await client.createService("tindrake", "???", "", ["run"]);
    expect(first!.id).toBe("api");
    expect(second!.id).toMatch(/^api-[0-9a-z]{6}$/);
    expect(unnamed!.id).toMatch(/^service-[0-9a-z]{6}$/);
  });
});

describe("demonstration store", () => {
  it("lists the built-in project, normalised, as copies", async () => {
    const client = demoClient();
    const [option] = await client.fetchProjects();
    expect(option!.project.services.map((s) => s.id)).toEqual([
      "frontend",
      "backend",
      "storage",
      "db",
    ]);
    expect(option!.project.services[3]!.port).toBe("CONVEX");
    expect(option!.project.logs.frontend).toHaveLength(4);
    option!.project.services[0]!.status = "degraded";
    expect((await client.fetchProjects())[0]!.project.services[0]!.status).toBe("running");
    expect(DEMO_PROJECT_OPTIONS[0]!.project.services[0]!.status).toBe("running");
  });

  it("creates a project with no services, logs or tags", async () => {
    const client = demoClient();
    const option = await client.createProject(" Side Quest ", "  notes ");
    expect(option).toEqual({
      project: { id: "side-quest", name: "Side Quest", services: [], logs: {} },
      description: "notes",
      tags: [],
    });
    expect((await client.fetchProjects()).map((o) => o.project.id)).toEqual([
      "tindrake",
      "side-quest",
    ]);
    expect(await client.createProject("   ")).toBeUndefined();
  });

  it("creates a stopped service with a numeric port and an empty log list", async () => {
    const client = demoClient();
    const service = await client.createService(
      "tindrake",
      " Worker ",
      " jobs ",
      [" ", "npm ci", "npm start "],
      " apps/w ",
      " 3001 ",
    );
    expect(service).toEqual({
      id: "worker",
      name: "worker",
      displayName: "Worker",
      description: "jobs",
      directory: "apps/w",
      port: 3001,
      commands: ["npm ci", "npm start"],
      command: "npm start",
      status: "stopped",
      dependsOn: [],
      tags: [],
    });
    const project = (await client.fetchProjects())[0]!.project;
    expect(project.services.at(-1)!.id).toBe("worker");
    expect(project.logs.worker).toEqual([]);
  });

  it.each([
    ["blank project id", " ", "Api", ["run"]],
    ["blank name", "tindrake", " ", ["run"]],
    ["only blank commands", "tindrake", "Api", [" ", ""]],
    ["unknown project", "nope", "Api", ["run"]],
  ])("createService gives nothing for %s", async (_case, projectId, name, commands) => {
    expect(await demoClient().createService(projectId, name, "", commands)).toBeUndefined();
  });

  it("updates a service, keeping its command when every row is blank", async () => {
    const client = demoClient();
    const backend = (await client.fetchProjects())[0]!.project.services[1]!;
    const updated = await client.updateService(
      "tindrake",
      backend,
      " API ",
      " new ",
      "  ",
      ["", " "],
      "",
    );
    expect(updated).toMatchObject({
      displayName: "API",
      description: "new",
      commands: ["uv run main:app"],
      command: "uv run main:app",
    });
    expect(updated).not.toHaveProperty("directory");
    expect(updated).not.toHaveProperty("port");
    const stored = (await client.fetchProjects())[0]!.project.services[1]!;
    expect(stored).toEqual(updated);
    expect(await client.updateService("nope", backend, "API", "", "", ["x"])).toBeUndefined();
  });

  it("deletes services with their logs, and projects", async () => {
    const client = demoClient();
    expect(await client.deleteService("tindrake", "db")).toBe(true);
    expect(await client.deleteService("tindrake", "db")).toBe(false);
    const project = (await client.fetchProjects())[0]!.project;
    expect(project.services.map((s) => s.id)).not.toContain("db");
    expect(project.logs).not.toHaveProperty("db");
    expect(await client.deleteProject("tindrake")).toBe(true);
    expect(await client.deleteProject("tindrake")).toBe(false);
    expect(await client.fetchProjects()).toEqual([]);
  });

  it("answers a start or a stop after a moment with the new status, and keeps it", async () => {
    const waits: number[] = [];
    const store = new DemoStore(async (ms) => void waits.push(ms));
    const status = () =>
      store.list()[0]!.project.services.find((service) => service.id === "db")!.status;
    expect(await store.stop("tindrake", "db")).toBe("stopped");
    expect(status()).toBe("stopped");
    expect(await store.start("tindrake", "db")).toBe("running");
    expect(status()).toBe("running");
    expect(waits).toEqual([DEMO_STOP_MS, DEMO_START_MS]);
    expect(await store.start("tindrake", "nothing")).toBeUndefined();
    expect(await store.stop("nowhere", "db")).toBeUndefined();
  });

  it("runtime-only operations answer with their fallbacks", async () => {
    const client = demoClient();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await client.listRunningServices("tindrake")).toEqual([]);
    expect(await client.fetchProjectGitInfo("tindrake")).toBeUndefined();
    expect(await client.fetchBranches("/repo")).toEqual([]);
    expect(await client.switchBranch("/repo", "main")).toEqual({
      success: false,
      error: "Git operations require the desktop runtime",
    });
    expect(await client.ptySpawn({ directory: "/tmp" })).toBeUndefined();
    expect(warn).toHaveBeenCalledWith("[Keldora][API] ptySpawn requires the desktop runtime.");
    expect(await client.ptyWrite("s", "ls\n")).toBe(false);
    expect(await client.ptyHasSession("s")).toBe(false);
    const dispose = await client.subscribeServiceEvents({ onLog: () => {} });
    expect(() => dispose()).not.toThrow();
  });
});

describe("stored lines without the core", () => {
  const logs = {
    web: ["[09:00:02] web up", "[09:00:04] web GET /"],
    api: ["[09:00:01] api up", "[09:00:03] api error"],
  };
  const lines = (page: LogPage) => page.lines.map((line) => `${line.seq} ${line.line}`);

  it.each<[string, Partial<LogQuery>, string[], boolean, number]>([
    [
      "every service, in clock order, run 0",
      {},
      [
        "1 [09:00:01] api up",
        "2 [09:00:02] web up",
        "3 [09:00:03] api error",
        "4 [09:00:04] web GET /",
      ],
      false,
      4,
    ],
    [
      "one service",
      { serviceIds: ["web"] },
      ["2 [09:00:02] web up", "4 [09:00:04] web GET /"],
      false,
      2,
    ],
    ["the newest of a limit", { limit: 1 }, ["4 [09:00:04] web GET /"], true, 4],
    ["before a seq", { beforeSeq: 3, limit: 1 }, ["2 [09:00:02] web up"], true, 4],
    ["text, any case", { grep: "ERROR" }, ["3 [09:00:03] api error"], false, 1],
    [
      "a pattern",
      { grep: "^\\[09:00:0[24]\\] web", regex: true },
      ["2 [09:00:02] web up", "4 [09:00:04] web GET /"],
      false,
      2,
    ],
    ["stderr only: none here", { stderrOnly: true }, [], false, 0],
  ])("%s", (_case, query, expected, more, total) => {
    const page = queryDemoLogs(logs, { projectId: "p", ...query });
    expect([lines(page), page.more, page.total]).toEqual([expected, more, total]);
    expect(page.lines.every((line) => line.run === 0 && line.demo)).toBe(true);
  });

  it("a pattern that cannot be used fails as the core's does", async () => {
    const failure = demoClient().queryLogs({ projectId: "tindrake", grep: "(", regex: true });
    await expect(failure).rejects.toMatchObject({ code: "invalid-pattern" });
    await expect(failure).rejects.toThrow(/^invalid search pattern: /);
  });
});
