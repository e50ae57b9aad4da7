import { describe, expect, it } from "vitest";
import { DEMO_PROJECT_OPTIONS, deepCopy, normalizeService, type Service } from "@/client";
import { DEMO_CANVAS } from "@/client/demo-data";
import {
  applyStoredPositions,
  buildNodes,
  positionLines,
  type ServiceFlowNode,
} from "./build-nodes";
import { CARD_HEIGHT, CARD_WIDTH } from "./dependency-layout";
import { toFlowEdges } from "./service-canvas";

const demoServices = () => deepCopy(DEMO_PROJECT_OPTIONS[0].project.services);

function service(id: string, dependsOn: string[] = []): Service {
  return normalizeService({
    id,
    name: id,
    displayName: id,
    commands: ["run"],
    status: "stopped",
    dependsOn,
  });
}

/** True when two cards' footprints share any area. */
const overlap = (a: ServiceFlowNode, b: ServiceFlowNode) =>
  Math.abs(a.position.x - b.position.x) < CARD_WIDTH &&
  Math.abs(a.position.y - b.position.y) < CARD_HEIGHT;

function expectNoOverlap(nodes: ServiceFlowNode[]) {
  for (const a of nodes) for (const b of nodes) if (a !== b) expect(overlap(a, b)).toBe(false);
}

const layout = (nodes: ServiceFlowNode[]) =>
  Object.fromEntries(nodes.map((n) => [n.id, [n.position.x, n.position.y, n.data.themeId]]));

describe("buildNodes", () => {
  it("places the demonstration services at their own places, themes and edge colours", () => {
    const services = demoServices();
    const { nodes, themesToStore } = buildNodes({
      services,
      current: [],
      selectedServiceId: null,
      storedPositions: undefined,
      storedThemes: undefined,
      defaults: DEMO_CANVAS.tindrake,
    });
    expect(layout(nodes)).toEqual({
      frontend: [-180, -200, "violet"],
      backend: [140, -40, "jade"],
      storage: [320, 220, "amber"],
      db: [-360, 220, "ocean"],
    });
    expect(themesToStore).toEqual(DEMO_CANVAS.tindrake.themes);
    const themeOf = (id: string) => nodes.find((n) => n.id === id)?.data.themeId;
    const edges = toFlowEdges(services, themeOf, DEMO_CANVAS.tindrake.edgeGradients);
    expect(edges.map((e) => [e.source, e.target, e.data?.gradient])).toEqual([
      ["frontend", "backend", "indigo"],
      ["backend", "db", "cyan"],
      ["backend", "storage", "emerald"],
    ]);
    // Without a colour of the project's own, an edge takes its dependent card's theme.
    expect(toFlowEdges(services, themeOf).map((e) => e.data?.gradient)).toEqual([
      "violet",
      "jade",
      "jade",
    ]);
  });

  it("lays new services out in layers of their dependencies, apart and below placed cards", () => {
    // web depends on api, api on db and queue: three layers, top to bottom.
    const services = [
      service("web", ["api"]),
      service("api", ["db", "queue"]),
      service("db"),
      service("queue"),
    ];
    const first = buildNodes({
      services,
      current: [],
      selectedServiceId: null,
      storedPositions: undefined,
      storedThemes: undefined,
      random: () => 0.999,
    });
    expectNoOverlap(first.nodes);
    const y = (id: string) => first.nodes.find((n) => n.id === id)!.position.y;
    expect(y("web")).toBeLessThan(y("api"));
    expect(y("api")).toBeLessThan(y("db"));
    expect(y("db")).toBe(y("queue"));
    // Distinct non-slate themes: each draw takes the last colour still free.
    expect(first.themesToStore).toEqual({
      web: "rose",
      api: "aurora",
      db: "ocean",
      queue: "amber",
    });

    // Four more services join the shown ones (one at a stored place): nobody moves, nobody overlaps.
    const more = [...services, ...["a", "b", "c", "d"].map((id) => service(id))];
    const later = buildNodes({
      services: more,
      current: first.nodes,
      selectedServiceId: null,
      storedPositions: { a: { x: 2000, y: 2000 } },
      storedThemes: first.themesToStore!,
      random: () => 0,
    });
    expect(later.nodes.slice(0, 4)).toEqual(first.nodes);
    expect(layout(later.nodes).a.slice(0, 2)).toEqual([2000, 2000]);
    expectNoOverlap(later.nodes);
  });

  it("sets services without dependencies in a grid, so a dozen still fit readably", () => {
    const alone = Array.from({ length: 9 }, (_, i) => service(`alone${i}`));
    const services = [service("web", ["api"]), service("api", ["db"]), service("db"), ...alone];
    const { nodes } = buildNodes({
      services,
      current: [],
      selectedServiceId: null,
      storedPositions: undefined,
      storedThemes: undefined,
    });
    expectNoOverlap(nodes);
    const xs = nodes.map((n) => n.position.x);
    const ys = nodes.map((n) => n.position.y);
    const width = Math.max(...xs) - Math.min(...xs) + CARD_WIDTH;
    const height = Math.max(...ys) - Math.min(...ys) + CARD_HEIGHT;
    // One row of ten would be about eleven cards wide and one tall.
    expect(width / height).toBeLessThan(2);
    const y = (id: string) => nodes.find((n) => n.id === id)!.position.y;
    expect(y("web")).toBeLessThan(y("api"));
    expect(y("api")).toBeLessThan(y("db"));
  });

  it("uses stored places and themes, reuses unchanged nodes and replaces changed ones", () => {
    const services = demoServices();
    const input = {
      services,
      current: [] as ServiceFlowNode[],
      selectedServiceId: null,
      storedPositions: { backend: { x: 5, y: 6 } },
      storedThemes: { frontend: "rose", backend: "jade", storage: "amber", db: "ocean" },
      defaults: DEMO_CANVAS.tindrake,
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
