import { describe, expect, it, vi } from "vitest";
import { createCanvasStore, migrateCanvasState, sanitizePosition } from "./canvas-store";
import { CANVAS_STORE_KEY } from "./storage-keys";

const stored = () => JSON.parse(localStorage.getItem(CANVAS_STORE_KEY) ?? "null");

describe("loading the stored layout", () => {
  it("a version 2 value keeps its positions, gains empty themes and is rewritten as version 3", () => {
    const positions = { tindrake: { db: { x: 1, y: 2 } } };
    localStorage.setItem(
      CANVAS_STORE_KEY,
      JSON.stringify({ state: { nodePositions: positions }, version: 2 }),
    );
    const store = createCanvasStore();
    expect(store.getState().nodePositions).toEqual(positions);
    expect(store.getState().nodeThemes).toEqual({});
    expect(stored()).toEqual({ state: { nodePositions: positions, nodeThemes: {} }, version: 3 });
  });

  it("a version 1 value is discarded", () => {
    localStorage.setItem(
      CANVAS_STORE_KEY,
      JSON.stringify({ state: { nodePositions: { p: { a: { x: 1, y: 1 } } } }, version: 1 }),
    );
    const store = createCanvasStore();
    expect(store.getState().nodePositions).toEqual({});
    expect(stored()).toEqual({ state: { nodePositions: {}, nodeThemes: {} }, version: 3 });
  });

  it("a value that is not JSON is ignored and replaced by the next change", () => {
    localStorage.setItem(CANVAS_STORE_KEY, "{not json");
    const store = createCanvasStore();
    expect(store.getState().nodePositions).toEqual({});
    store.getState().setProjectThemes("p", { api: "jade" });
    expect(stored()).toEqual({
      state: { nodePositions: {}, nodeThemes: { p: { api: "jade" } } },
      version: 3,
    });
  });

  it.each([
    ["version 3", { version: 3 }],
    ["no version", {}],
  ])("a value with %s is used as stored", (_case, extra) => {
    const layout = {
      nodePositions: { p: { a: { x: 10.5, y: -3 } } },
      nodeThemes: { p: { a: "rose" } },
    };
    localStorage.setItem(CANVAS_STORE_KEY, JSON.stringify({ state: layout, ...extra }));
    const store = createCanvasStore();
    expect(store.getState()).toMatchObject(layout);
  });

  it("a damaged field keeps its initial value", () => {
    localStorage.setItem(
      CANVAS_STORE_KEY,
      JSON.stringify({ state: { nodePositions: null, nodeThemes: { p: {} } }, version: 3 }),
    );
    const store = createCanvasStore();
    expect(store.getState().nodePositions).toEqual({});
    expect(store.getState().nodeThemes).toEqual({ p: {} });
  });

  it.each([
    ["no state", undefined, 2, { nodePositions: {}, nodeThemes: {} }],
    ["version 0", { nodePositions: { p: {} } }, 0, { nodePositions: {}, nodeThemes: {} }],
    ["version 2 without positions", {}, 2, { nodePositions: {}, nodeThemes: {} }],
    [
      "a newer version",
      { nodePositions: { p: {} } },
      4,
      { nodePositions: { p: {} }, nodeThemes: {} },
    ],
  ])("migrateCanvasState with %s", (_case, state, version, expected) => {
    expect(migrateCanvasState(state, version)).toEqual(expected);
  });
});

describe("changes", () => {
  it("setProjectPositions stores sanitised copies and writes the whole state", () => {
    const store = createCanvasStore();
    store.getState().setProjectPositions("p", { api: { x: "12.5", y: null } });
    expect(store.getState().nodePositions).toEqual({ p: { api: { x: 12.5, y: 0 } } });
    expect(stored()).toEqual({
      state: { nodePositions: { p: { api: { x: 12.5, y: 0 } } }, nodeThemes: {} },
      version: 3,
    });
  });

  it("replaces one project's map and leaves the others", () => {
    const store = createCanvasStore();
    store.getState().setProjectPositions("a", { s: { x: 1, y: 1 } });
    store.getState().setProjectPositions("b", { s: { x: 2, y: 2 } });
    store.getState().setProjectPositions("a", { t: { x: 3, y: 3 } });
    expect(store.getState().nodePositions).toEqual({
      a: { t: { x: 3, y: 3 } },
      b: { s: { x: 2, y: 2 } },
    });
  });

  it.each([
    ["finite numbers", { x: -4.25, y: 7 }, { x: -4.25, y: 7 }],
    ["numeric text", { x: "12.5", y: " 3 " }, { x: 12.5, y: 3 }],
    ["null and missing", { x: null }, { x: 0, y: 0 }],
    ["junk text", { x: "left", y: "" }, { x: 0, y: 0 }],
    ["infinite and NaN", { x: Infinity, y: NaN }, { x: 0, y: 0 }],
    ["not an object", "12,5", { x: 0, y: 0 }],
  ])("sanitizePosition with %s", (_case, input, expected) => {
    expect(sanitizePosition(input)).toEqual(expected);
  });

  it("keeps working in memory when storage refuses to write", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    const store = createCanvasStore();
    store.getState().setProjectPositions("p", { s: { x: 1, y: 2 } });
    expect(store.getState().nodePositions).toEqual({ p: { s: { x: 1, y: 2 } } });
    expect(warn).toHaveBeenCalled();
  });
});
