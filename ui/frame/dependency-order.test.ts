import { describe, expect, it } from "vitest";
import { dependencyOrder } from "./dependency-order";

const svc = (id: string, ...dependsOn: string[]) => ({ id, dependsOn });
const ids = (list: { id: string }[]) => list.map((service) => service.id);

describe("dependencyOrder", () => {
  it("puts the demonstration stack's dependencies first", () => {
    const demo = [
      svc("frontend", "backend"),
      svc("backend", "db", "storage"),
      svc("storage"),
      svc("db"),
    ];
    expect(ids(dependencyOrder(demo))).toEqual(["db", "storage", "backend", "frontend"]);
  });

  it.each([
    ["no dependencies keeps list order", [svc("a"), svc("b"), svc("c")], ["a", "b", "c"]],
    ["a self-dependency is ignored", [svc("a", "a"), svc("b", "a")], ["a", "b"]],
    [
      "a two-service cycle is cut where the walk meets it",
      [svc("a", "b"), svc("b", "a")],
      ["b", "a"],
    ],
    [
      "a longer cycle still lists everyone once",
      [svc("a", "c"), svc("b", "a"), svc("c", "b"), svc("d", "c")],
      ["b", "c", "a", "d"],
    ],
    ["unknown ids are skipped", [svc("web", "ghost", "api"), svc("api", "")], ["api", "web"]],
    ["a shared dependency appears once", [svc("x", "z"), svc("y", "z"), svc("z")], ["z", "x", "y"]],
    ["an empty list gives an empty order", [], []],
  ])("%s", (_name, services, expected) => {
    expect(ids(dependencyOrder(services))).toEqual(expected);
  });

  it("returns the original records and leaves the input untouched", () => {
    const input = [svc("b", "a"), svc("a")];
    const snapshot = structuredClone(input);
    const order = dependencyOrder(input);
    expect(order[0]).toBe(input[1]);
    expect(input).toEqual(snapshot);
  });
});
