import { describe, expect, it } from "vitest";
import { normalizeService, type Service } from "@/client";
import { cycleText, dependencyEdges, findCycle } from "./dependency-graph";

const service = (id: string, ...dependsOn: string[]): Service =>
  normalizeService({ id, name: id, displayName: id, commands: ["run"], dependsOn });

describe("dependencyEdges", () => {
  it("draws one edge from each dependent to each known dependency", () => {
    const services = [
      service("web", "api", "api", "gone", "web"),
      service("api", "db"),
      service("db"),
    ];
    expect(dependencyEdges(services).map((e) => e.id)).toEqual(["web->api", "api->db"]);
  });
});

describe("findCycle", () => {
  const services = [
    service("api", "worker"),
    service("worker", "db"),
    service("db"),
    service("web", "api"),
  ];
  it.each([
    ["a new edge back to the start", "worker", ["db", "api"], "worker → api → worker"],
    ["a longer way round", "db", ["web"], "db → web → api → worker → db"],
    ["the shortest of two", "worker", ["web", "api"], "worker → api → worker"],
    ["the service itself", "db", ["db"], "db → db"],
  ])("names %s", (_, id, dependsOn, text) => {
    const cycle = findCycle(services, id, dependsOn);
    expect(cycle && cycleText(cycle, services)).toBe(text);
  });
  it("allows shared dependencies and unknown ids", () => {
    expect(findCycle(services, "web", ["api", "db", "elsewhere"])).toBeNull();
  });
});
