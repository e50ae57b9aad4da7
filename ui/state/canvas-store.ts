// Node layout of the canvas per project: positions and colour themes, persisted in local
// storage so a layout survives reloads. Stored data from older versions is migrated when the
// page loads and written back at once in the current form.

import { create } from "zustand";
import { createJSONStorage, persist } from "zustand/middleware";
import type { StateStorage } from "zustand/middleware";
import { CANVAS_STORE_KEY } from "./storage-keys";

export interface NodePosition {
  x: number;
  y: number;
}

/** Service id → position, for one project. */
export type ProjectPositions = Record<string, NodePosition>;
/** Service id → node theme id, for one project. */
export type ProjectThemes = Record<string, string>;

export interface CanvasLayout {
  nodePositions: Record<string, ProjectPositions>;
  nodeThemes: Record<string, ProjectThemes>;
}

export interface CanvasStore extends CanvasLayout {
  setProjectPositions(projectId: string, positions: Record<string, unknown>): void;
  setProjectThemes(projectId: string, themes: ProjectThemes): void;
}

export const CANVAS_STORE_VERSION = 3;

const initialLayout = (): CanvasLayout => ({ nodePositions: {}, nodeThemes: {} });

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function coordinate(value: unknown): number {
  if (typeof value === "number" && Number.isFinite(value)) return value;
  const number = Number(value);
  // Infinity would be written as null and read back as a position nobody can draw.
  return Number.isFinite(number) ? number : 0;
}

/** A clean copy: each coordinate a finite number ("12.5" → 12.5; null, "", junk → 0). */
export function sanitizePosition(position: unknown): NodePosition {
  const record = isPlainObject(position) ? position : {};
  return { x: coordinate(record.x), y: coordinate(record.y) };
}

/** Stored layout of an older (or newer) version, in the current form. */
export function migrateCanvasState(persisted: unknown, version: number): CanvasLayout {
  if (!isPlainObject(persisted) || version < 2) return initialLayout();
  const positions = isPlainObject(persisted.nodePositions) ? persisted.nodePositions : {};
  if (version === 2)
    return { nodePositions: positions as CanvasLayout["nodePositions"], nodeThemes: {} };
  const themes = isPlainObject(persisted.nodeThemes) ? persisted.nodeThemes : {};
  return {
    nodePositions: positions as CanvasLayout["nodePositions"],
    nodeThemes: themes as CanvasLayout["nodeThemes"],
  };
}

/** Local storage when the page has one; a full or refused storage never breaks a change. */
function pageStorage(): StateStorage {
  let storage: Storage | undefined;
  try {
    storage = globalThis.localStorage ?? undefined;
  } catch {
    storage = undefined;
  }
  return {
    getItem: (name) => storage?.getItem(name) ?? null,
    setItem: (name, value) => {
      try {
        storage?.setItem(name, value);
      } catch (error) {
        console.warn("[Keldora][Canvas] Failed to save node layout", error);
      }
    },
    removeItem: (name) => storage?.removeItem(name),
  };
}

export function createCanvasStore() {
  return create<CanvasStore>()(
    persist(
      (set) => ({
        ...initialLayout(),
        setProjectPositions(projectId, positions) {
          const clean: ProjectPositions = {};
          for (const [serviceId, position] of Object.entries(positions)) {
            clean[serviceId] = sanitizePosition(position);
          }
          set((state) => ({ nodePositions: { ...state.nodePositions, [projectId]: clean } }));
        },
        setProjectThemes(projectId, themes) {
          set((state) => ({ nodeThemes: { ...state.nodeThemes, [projectId]: { ...themes } } }));
        },
      }),
      {
        name: CANVAS_STORE_KEY,
        version: CANVAS_STORE_VERSION,
        storage: createJSONStorage(pageStorage),
        partialize: ({ nodePositions, nodeThemes }) => ({ nodePositions, nodeThemes }),
        migrate: (persisted, version) => migrateCanvasState(persisted, version) as CanvasStore,
        // Stored fields replace the initial ones one by one; a field that is not a map (a
        // hand-edited or damaged value) keeps its initial value rather than breaking the canvas.
        merge: (persisted, current) => {
          const stored = isPlainObject(persisted) ? persisted : {};
          return {
            ...current,
            ...(isPlainObject(stored.nodePositions) && {
              nodePositions: stored.nodePositions as CanvasLayout["nodePositions"],
            }),
            ...(isPlainObject(stored.nodeThemes) && {
              nodeThemes: stored.nodeThemes as CanvasLayout["nodeThemes"],
            }),
          };
        },
      },
    ),
  );
}

export const useCanvasStore = createCanvasStore();
