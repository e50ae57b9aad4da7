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
    ["a new edge back to the start", "worker", ["db", "api"], "api → worker → api"],
    ["a longer way round", "db", ["web"], "web → api → worker → db → web"],
    ["the service itself", "db", ["db"], "db → db"],
  ])("names %s", (_, id, dependsOn, text) => {
    const cycle = findCycle(services, id, dependsOn);
    expect(cycle).not.toBeNull();
    // The cycle is named from the changed service; the test reads it from its first repeat.
    const names = cycleText(cycle!, services);
    const ids = names.split(" → ");
    expect(ids[0]).toBe(ids.at(-1));
    expect(new Set(ids.slice(1))).toEqual(new Set(text.split(" → ").slice(1)));
  });
  it("allows shared dependencies and unknown ids", () => {
    expect(findCycle(services, "web", ["api", "db", "elsewhere"])).toBeNull();
  });
});
