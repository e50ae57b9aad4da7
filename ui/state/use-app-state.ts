// The App state for screens. What it offers:
//
// - useAppState(selector): any field of AppState (see app-store.ts) or derived value; the
//   component re-renders when the selected value changes. Select small values or use the
//   selectors below; a selector that builds a new object each time needs useShallow.
// - useAppActions(): the operations, a stable object: patch (plain fields: panels, selection,
//   open project, isOrchestrating...), loadProjects, appendLog, updateServiceEverywhere,
//   updateServicesEverywhere, reconcileRunning, confirmStopped, refreshGitInfo,
//   handleServiceLog, handleServiceStatus, handleBranchSwitch, handleGitRefresh.
// - appStore.getState(): the latest values, for flows that read state after an await
//   (launch-all reads the latest services between starts); never keep a captured copy.
// - Derived: selectSelectedService, selectIsProjectRunning, selectCanvasProjectId,
//   selectCanvasServices, selectCanvasSelectedServiceId (and the matching hooks).
// - useAppLifecycle() (use-app-lifecycle.ts): call once in App.
// - historyLogs(project.logs) (log-entries.ts): the log entries for a project being opened.

import { useStore } from "zustand";
import type { Service } from "@/client";
import { appStore } from "./app-store";
import { isProjectRunning } from "./service-updates";
import type { AppActions, AppState, AppStore } from "./app-store";

export { appStore } from "./app-store";
export type { AppActions, AppState, AppStore, CanvasHandle, ServiceSheetMode } from "./app-store";

/** The canvas's project id while no project is open. */
export const CANVAS_UNSELECTED_ID = "__canvas_unselected__";

const NO_SERVICES: Service[] = [];

export function selectSelectedService(state: AppState): Service | null {
  return state.services.find((service) => service.id === state.selectedServiceId) ?? null;
}

/** Some service of the open project is under way: the header offers Stop. */
export function selectIsProjectRunning(state: AppState): boolean {
  return isProjectRunning(state.services);
}

export function selectCanvasProjectId(state: AppState): string {
  return state.activeProject?.id ?? CANVAS_UNSELECTED_ID;
}

export function selectCanvasServices(state: AppState): Service[] {
  return state.activeProject ? state.services : NO_SERVICES;
}

export function selectCanvasSelectedServiceId(state: AppState): string | null {
  return state.activeProject ? state.selectedServiceId : null;
}

export function useAppState<T>(selector: (state: AppStore) => T): T {
  return useStore(appStore, selector);
}

export function useAppActions(): AppActions {
  return useStore(appStore, (state) => state.actions);
}

export function useSelectedService(): Service | null {
  return useAppState(selectSelectedService);
}

export function useIsProjectRunning(): boolean {
  return useAppState(selectIsProjectRunning);
}
