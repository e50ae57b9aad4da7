import { describe, expect, it } from "vitest";
import {
  cloneLogs,
  deepCopy,
  normalizeCommands,
  normalizePort,
  normalizeProject,
  normalizeProjectOption,
  normalizeService,
} from "./normalize";

describe("normalizePort", () => {
  it.each([
    ["absent", undefined, undefined],
    ["null from the core", null, undefined],
    ["a number", 3000, 3000],
    ["numeric text", "3000", 3000],
    ["numeric text with blanks", "  8000 ", 8000],
    ["non-numeric text", "CONVEX", "CONVEX"],
    ["empty text", "", ""],
    ["blank text", "  ", "  "],
    ["text that overflows", "1e999", "1e999"],
  ])("%s", (_case, input, expected) => {
    expect(normalizePort(input)).toStrictEqual(expected);
  });
});

describe("normalizeCommands", () => {
  it.each([
    ["trims and drops blanks", ["a", " ", "", " b ", " "], undefined, ["a", "b"]],
    ["falls back to the command", [], "run-server", ["run-server"]],
    ["trims the fallback", ["  "], "  serve ", ["serve"]],
    ["blank fallback gives nothing", [], "  ", []],
    ["not a list", "bun dev", "bun dev", ["bun dev"]],
    ["not a list, no fallback", null, undefined, []],
    ["non-text entries are dropped", ["a", 3, null], undefined, ["a"]],
  ])("%s", (_case, list, fallback, expected) => {
    expect(normalizeCommands(list, fallback)).toEqual(expected);
  });
});

describe("normalizeService", () => {
  it("takes the single command from `command` when the list is empty", () => {
    const service = normalizeService({ id: "api", commands: [], command: "run-server" });
    expect(service.commands).toEqual(["run-server"]);
    expect(service.command).toBe("run-server");
  });

  it("derives `command` from the cleaned chain when absent", () => {
    const service = normalizeService({ id: "api", commands: ["a", " ", "", "b", " "] });
    expect(service.commands).toEqual(["a", "b"]);
    expect(service.command).toBe("b");
  });

  it("keeps its own `command` even when empty, and every other field", () => {
    const service = normalizeService({
      id: "api",
      name: "api",
      displayName: "API",
      commands: ["x"],
      command: "",
      status: "running",
      pendingAction: "stop",
      extra: 1,
    });
    expect(service).toMatchObject({
      command: "",
      status: "running",
      pendingAction: "stop",
      extra: 1,
    });
  });

  it("turns the port and lists into their page forms", () => {
    const service = normalizeService({ id: "a", commands: ["x"], port: " 8000 ", tags: "web" });
    expect(service.port).toBe(8000);
    expect(service.dependsOn).toEqual([]);
    expect(service.tags).toEqual([]);
  });

  it("leaves an absent or null port out", () => {
    expect("port" in normalizeService({ id: "a", commands: ["x"], port: null })).toBe(false);
  });
});

describe("projects", () => {
  it("cloneLogs copies each list and replaces non-lists", () => {
    const logs = { a: ["one"], b: "broken" };
    const copy = cloneLogs(logs);
    expect(copy).toEqual({ a: ["one"], b: [] });
    copy.a!.push("two");
    expect(logs.a).toEqual(["one"]);
    expect(cloneLogs(undefined)).toEqual({});
  });

  it("normalizeProject keeps exactly id, name, services and logs", () => {
    const project = normalizeProject({
      id: "p",
      name: "P",
      description: "dropped",
      services: [{ id: "s", commands: ["run"] }],
    });
    expect(Object.keys(project)).toEqual(["id", "name", "services", "logs"]);
    expect(project.services[0]!.command).toBe("run");
    expect(project.logs).toEqual({});
    expect(normalizeProject({ id: "p", name: "P" }).services).toEqual([]);
  });

  it("normalizeProjectOption copies tags and normalises the project", () => {
    const tags = ["x"];
    const option = normalizeProjectOption({
      project: { id: "p", name: "P" },
      description: "d",
      tags,
    });
    expect(option).toEqual({
      project: { id: "p", name: "P", services: [], logs: {} },
      description: "d",
      tags,
    });
    expect(option.tags).not.toBe(tags);
  });

  it("deepCopy shares nothing with its source", () => {
    const source = { a: { b: [1, 2] } };
    const copy = deepCopy(source);
    copy.a.b.push(3);
    expect(source.a.b).toEqual([1, 2]);
  });
});
