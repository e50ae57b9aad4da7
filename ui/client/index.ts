// The page's one way to the core. Screens import operations from here; each is bound to the
// bridge found when the page loaded (or to the demonstration store when there is none).

import { createClient } from "./api";
import { isDesktopRuntime } from "./bridge";
import { DEMO_CANVAS, type DemoCanvas } from "./demo-data";

export { createClient } from "./api";
export type { ConnectionEvent, ConnectionState, KeldoraClient, StatusUpdate } from "./api";
export {
  CommandError,
  errorCode,
  failureText,
  findBridge,
  invokeCommand,
  isDesktopRuntime,
  registerCallback,
} from "./bridge";
export type { InvokeOptions, KeldoraBridge } from "./bridge";
export { DEMO_PROJECT_OPTIONS } from "./demo-data";
export type { DemoCanvas } from "./demo-data";
export { shortRandomId, toSlug } from "./demo-ids";
export {
  cloneLogs,
  deepCopy,
  normalizeCommands,
  normalizePort,
  normalizeProject,
  normalizeProjectOption,
  normalizeService,
  normalizeServiceUsage,
} from "./normalize";
export * from "./types";

export const client = createClient();

/** The demonstration project's canvas defaults; none for a project from the core. */
export function demoCanvasFor(projectId: string): DemoCanvas | undefined {
  return isDesktopRuntime ? undefined : DEMO_CANVAS[projectId];
}

export const {
  fetchProjects,
  createProject,
  createService,
  updateService,
  setDependencies,
  deleteProject,
  deleteService,
  startService,
  stopService,
  listRunningServices,
  fetchServiceUsage,
  persistServiceStatuses,
  fetchProjectGitInfo,
  switchBranch,
  fetchBranches,
  ptySpawn,
  ptyWrite,
  ptyResize,
  ptyClose,
  ptyGetBuffer,
  ptyHasSession,
  subscribeServiceEvents,
  focusServiceEvents,
  subscribePtyEvents,
  projectLogs,
  queryLogs,
  previewProjectFile,
  openProjectFile,
  projectFileChanges,
  reloadProjectFile,
  subscribeProjectFileChanges,
} = client;
