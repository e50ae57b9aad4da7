import { describe, expect, it } from "vitest";
import { DEMO_PROJECT_OPTIONS, deepCopy, normalizeService, type Service } from "@/client";
import {
  applyStoredPositions,
  buildNodes,
  positionLines,
  type ServiceFlowNode,
} from "./build-nodes";
import { defaultEdgesFor } from "./canvas-layout";

const demoServices = () => deepCopy(DEMO_PROJECT_OPTIONS[0].project.services);

function service(id: string): Service {
  return normalizeService({ id, name: id, displayName: id, commands: ["run"], status: "stopped" });
}

/** A random source that walks through the given fractions. */
const sequence = (...values: number[]) => {
  let i = 0;
  return () => values[i++ % values.length];
};

const layout = (nodes: ServiceFlowNode[]) =>
  Object.fromEntries(nodes.map((n) => [n.id, [n.position.x, n.position.y, n.data.themeId]]));

describe("buildNodes", () => {
  it("places the demonstration services at their default places with their themes", () => {
    const { nodes, themesToStore } = buildNodes({
      services: demoServices(),
      current: [],
      selectedServiceId: null,
      storedPositions: undefined,
      storedThemes: undefined,
    });
    expect(layout(nodes)).toEqual({
      frontend: [-180, -200, "violet"],
      backend: [140, -40, "jade"],
      storage: [320, 220, "amber"],
      db: [-360, 220, "ocean"],
    });
    expect(themesToStore).toEqual({
      frontend: "violet",
      backend: "jade",
      storage: "amber",
      db: "ocean",
    });
    expect(defaultEdgesFor(nodes.map((n) => n.id)).map((e) => e.id)).toEqual([
      "frontend-backend",
      "backend-db",
      "backend-storage",
    ]);
  });

  it("puts new services on the grid with distinct non-slate themes, and a later one first", () => {
    // Each draw asks for the last entry of what is left: slate would be last if it were offered.
    const first = buildNodes({
      services: ["api", "web", "worker"].map(service),
      current: [],
      selectedServiceId: null,
      storedPositions: undefined,
      storedThemes: undefined,
      random: () => 0.999,
    });
    expect(layout(first.nodes)).toEqual({
      api: [-260, 320, "rose"],
      web: [0, 320, "aurora"],
      worker: [260, 320, "ocean"],
    });
    expect(first.themesToStore).toEqual({ api: "rose", web: "aurora", worker: "ocean" });

    const later = buildNodes({
      services: ["api", "web", "worker", "queue"].map(service),
      current: first.nodes,
      selectedServiceId: null,
      storedPositions: undefined,
      storedThemes: first.themesToStore!,
      random: () => 0,
    });
    expect(later.nodes.slice(0, 3)).toEqual(first.nodes);
    expect(layout(later.nodes).queue).toEqual([-260, 320, "violet"]);
    expect(later.themesToStore).toEqual({ ...first.themesToStore, queue: "violet" });
  });

  it("wraps the grid after three columns and draws among all themes once all are used", () => {
    const ids = ["a", "b", "c", "d", "e", "f", "g"];
    const { nodes } = buildNodes({
      services: ids.map(service),
      current: [],
      selectedServiceId: null,
      storedPositions: undefined,
      storedThemes: undefined,
      random: sequence(0),
    });
    expect(nodes.map((n) => [n.position.x, n.position.y])).toEqual([
      [-260, 320],
      [0, 320],
      [260, 320],
      [-260, 520],
      [0, 520],
      [260, 520],
      [-260, 720],
    ]);
    const themes = nodes.map((n) => n.data.themeId);
    expect(themes.slice(0, 6)).toEqual(["violet", "jade", "amber", "ocean", "aurora", "rose"]);
    // The seventh draw is from all seven ids; fraction 0 picks the first.
    expect(themes[6]).toBe("violet");
  });

  it("uses stored places and themes, reuses unchanged nodes and replaces changed ones", () => {
    const services = demoServices();
    const input = {
      services,
      current: [] as ServiceFlowNode[],
      selectedServiceId: null,
      storedPositions: { backend: { x: 5, y: 6 } },
      storedThemes: { frontend: "rose", backend: "jade", storage: "amber", db: "ocean" },
    };
    const first = buildNodes(input);
    expect(layout(first.nodes).frontend).toEqual([-180, -200, "rose"]);
    expect(layout(first.nodes).backend).toEqual([5, 6, "jade"]);
    expect(first.themesToStore).toBeNull();

    const moved = first.nodes.map((n) => (n.id === "db" ? { ...n, position: { x: 1, y: 1 } } : n));
    const changed = services.map((s) =>
      s.id === "storage" ? { ...s, pendingAction: "stop" as const } : s,
    );
    const second = buildNodes({
      ...input,
      current: moved,
      services: changed,
      selectedServiceId: "backend",
    });
    expect(second.nodes[0]).toBe(moved[0]); // frontend: nothing changed
    expect(second.nodes[3]).toBe(moved[3]); // db: moved by a drag, data the same
    expect(second.nodes[1].data.isActive).toBe(true);
    expect(second.nodes[2].data.pendingAction).toBe("stop");
    expect(second.nodes[2].position).toEqual(moved[2].position);
  });
});

describe("applyStoredPositions", () => {
  it.each([
    // [stored x, expected x]: moves at a difference of 0.5 or more only
    [100.4, 100],
    [100.5, 100.5],
    [99.5, 99.5],
  ])("stored x %d gives x %d", (storedX, expected) => {
    const nodes = buildNodes({
      services: [service("api")],
      current: [],
      selectedServiceId: null,
      storedPositions: { api: { x: 100, y: 0 } },
      storedThemes: { api: "jade" },
    }).nodes;
    const next = applyStoredPositions(nodes, { api: { x: storedX, y: 0 } });
    expect(next[0].position.x).toBe(expected);
    if (expected === 100) expect(next).toBe(nodes);
  });
});

it("lists positions with two decimals", () => {
  expect(positionLines({ api: { x: -260, y: 320.126 } })).toEqual(["  api: x=-260.00, y=320.13"]);
});
