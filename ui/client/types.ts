// The page's view of the records that cross the bridge. The core's JSON is looser than these
// types (ports arrive as text or null, statuses unchecked); normalize.ts turns what arrives
// into these shapes.

/** "error": the service gave up (it stopped restarting after repeated crashes). */
export const SERVICE_STATUSES = ["running", "stopped", "degraded", "error"] as const;

export type ServiceStatus = (typeof SERVICE_STATUSES)[number];

export function isServiceStatus(value: unknown): value is ServiceStatus {
  return typeof value === "string" && (SERVICE_STATUSES as readonly string[]).includes(value);
}

/** Where a service's run is, as its status events say (see ServiceStatusEvent). */
export const RUN_PHASES = [
  "waiting",
  "starting",
  "setup",
  "checking",
  "running",
  "error",
  "restarting",
  "ended",
] as const;

export type RunPhase = (typeof RUN_PHASES)[number];

export function isRunPhase(value: unknown): value is RunPhase {
  return typeof value === "string" && (RUN_PHASES as readonly string[]).includes(value);
}

/** The last status event's account of a run, as the card shows it. */
export interface RunState {
  phase: RunPhase;
  /** waiting: what it waits for ("db (port 5432)"); checking: the readiness check. */
  detail?: string;
  /** setup: the step under way (1-based) of `steps`. */
  step?: number;
  steps?: number;
  /** Restarts since the user started it. */
  restarts?: number;
  /** restarting: when the next run begins. */
  retryInMs?: number;
  message?: string;
}

/** An action the page has asked the core for and whose status event has not arrived yet. */
export type PendingAction = "start" | "stop";

export interface Service {
  id: string;
  name: string;
  displayName: string;
  description?: string;
  directory?: string;
  /** A number when the stored port text is numeric, otherwise the text as stored ("CONVEX"). */
  port?: number | string;
  /** The long-lived command: the last entry of `commands`. */
  command?: string;
  commands: string[];
  status: ServiceStatus;
  dependsOn: string[];
  tags: string[];
  /** Page-only; never sent to the core. */
  pendingAction?: PendingAction;
  /** Page-only: the run as the last status event told it. */
  run?: RunState;
}

/** Stored log lines per service id, oldest first. */
export type ProjectLogs = Record<string, string[]>;

export interface Project {
  id: string;
  name: string;
  services: Service[];
  logs: ProjectLogs;
  /** The keldora.yaml the project is linked to (absolute), when it has one. */
  file?: string;
}

export interface ProjectOption {
  project: Project;
  description: string;
  tags: string[];
}

export type LogStream = "stdout" | "stderr" | "system";

export interface ServiceLogEvent {
  projectId: string;
  serviceId: string;
  command: string;
  commandIndex: number;
  totalCommands: number;
  stream: LogStream;
  line: string;
  /** The service's run (from 1) and the line's place in the store's one order of lines. */
  run?: number;
  seq?: number;
  /** Milliseconds since the epoch, as stored. */
  time?: number;
}

/** A stored line as `query_logs` gives it. Run 0 (`demo`) is demonstration data, no real run. */
export interface StoredLogLine {
  seq: number;
  serviceId: string;
  run: number;
  stream: LogStream;
  time: number;
  line: string;
  demo?: boolean;
}

/** What to read of a project's stored lines; the newest `limit` that pass every filter. */
export interface LogQuery {
  projectId: string;
  serviceIds?: string[];
  beforeSeq?: number;
  afterSeq?: number;
  limit?: number;
  since?: number;
  grep?: string;
  regex?: boolean;
  stderrOnly?: boolean;
}

/**
 * Lines oldest first; `more` when older lines pass the filters within the window; `total` the
 * matching lines of the whole store (window and limit aside).
 */
export interface LogPage {
  lines: StoredLogLine[];
  more: boolean;
  total: number;
}

export interface ServiceStatusEvent {
  projectId: string;
  serviceId: string;
  status: ServiceStatus;
  message?: string;
  /** Where the run is; "ended" is its last status, sent after every line of its output. */
  phase?: RunPhase;
  detail?: string;
  step?: number;
  steps?: number;
  restarts?: number;
  retryInMs?: number;
  readyAfterMs?: number;
  [key: string]: unknown;
}

export interface BranchSwitchResult {
  success: boolean;
  error?: string;
}

export interface GitInfo {
  gitRoot: string;
  currentBranch: string;
  branches: string[];
  isDirty: boolean;
}

export interface ServiceGitInfo {
  serviceId: string;
  git: GitInfo | null;
}

export interface ProjectGitInfo {
  isMonorepo: boolean;
  sharedGitRoot: string | null;
  sharedBranch: string | null;
  sharedBranches: string[];
  services: ServiceGitInfo[];
  gitRootToServices: Record<string, string[]>;
}

/** What a running service costs right now, as the core last read it. */
export interface ServiceUsage {
  serviceId: string;
  /** 100 is one core busy; null when it could not be read. */
  cpuPercent: number | null;
  memoryBytes: number | null;
  /** The TCP ports it listens on, ascending. */
  ports: number[];
}

export interface PtySpawnResponse {
  sessionId: string;
}

export interface PtyBufferResponse {
  sessionId: string;
  buffer: string;
  /** Where the history ends among the bytes the session printed (a core that counts them). */
  end?: number;
}

export interface PtyOutputPayload {
  sessionId: string;
  data: string;
  /** Where `data` starts among the bytes the session printed (a core that counts them). */
  offset?: number;
}

export interface PtyExitPayload {
  sessionId: string;
  exitCode: number | null;
}

export interface PtySpawnOptions {
  directory?: string;
  cols?: number;
  rows?: number;
}

export interface ServiceEventHandlers {
  onLog?: (event: ServiceLogEvent) => void;
  onStatus?: (event: ServiceStatusEvent) => void;
}

export interface PtyEventHandlers {
  onOutput?: (payload: PtyOutputPayload) => void;
  onExit?: (payload: PtyExitPayload) => void;
}

/** Ends a subscription; safe to call more than once. */
export type Disposer = () => void;

/** A service as a project file would make it, before anything is stored. */
export interface ProjectFileService {
  name: string;
  directory: string | null;
  commands: string[];
  dependsOn: string[];
  readiness: { kind: string; target?: string | null } | null;
  restart: string;
  envKeys: string[];
}

/** What opening a folder or file would make: read by the core, nothing stored yet. */
export interface ProjectFilePreview {
  file: string;
  format: string;
  name: string;
  services: ProjectFileService[];
  /** Keys of the file that have no place in a project, as paths ("processes.api.shutdown"). */
  notImported: string[];
  /** A package.json read without a choice: its scripts by name, to choose from. */
  scripts?: Record<string, string>;
}

/** What reloading a linked project from its file would do, by service name. */
export interface ProjectFileChanges {
  added: string[];
  changed: string[];
  removed: string[];
}
