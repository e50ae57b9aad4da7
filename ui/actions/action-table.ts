// Every user action of the page, registered once: its label, its keys, when it is available
// and what it does. Cards, header, sidebar, sheet, keyboard shortcuts and the command palette
// all go through `perform`, so a button and its palette entry cannot drift apart. Plain
// functions over a context, so labels and availability are tested without React.

import type { ProjectGitInfo, Service } from "@/client";
import { isActionDisabled, serviceAddress } from "@/canvas/node-actions";
import { branchTarget } from "@/git/branch-target";
import type { AppState } from "@/state/app-store";
import { isProjectRunning, isUnderWay } from "@/state/service-updates";
import type { ToastAction } from "@/frame/project-flows";
import { keyOfService, serviceKeys } from "@/frame/service-shortcuts";

/**
 * What an action did. A failure carries the core's own text; `offer` is a way out the toast can
 * show ("Stop it"); `reported` means there is nothing more to show: the failures were shown one
 * by one (a whole-stack run names each service that failed), or the action was not available,
 * so nothing was done.
 */
export type ActionResult =
  { ok: true } | { ok: false; message: string; offer?: ToastAction; reported?: boolean };

export const OK: ActionResult = { ok: true };

/** The part of the page's state the actions read. */
export type ActionState = Pick<
  AppState,
  "activeProject" | "services" | "isOrchestrating" | "gitInfo"
>;

export interface ActionContext {
  state: ActionState;
  /** The service an action about one service is asked for. */
  service?: Service;
  /** The page shows the dark theme (a "system" preference counts as dark, as the toggle's). */
  dark: boolean;
  /** Notifications about failing services are on. */
  notifications: boolean;
}

export type ServiceActionId =
  "go-to" | "start" | "stop" | "restart" | "logs" | "open" | "edit" | "delete" | "confirm-delete";

export type PageActionId =
  | "launch-all"
  | "stop-all"
  | "new-service"
  | "terminal"
  | "switch-branch"
  | "theme"
  | "notifications"
  | "palette"
  | "projects";

export type ActionId = ServiceActionId | PageActionId;

/** What the actions do; the page binds these to its flows, store and client. */
export interface ActionEffects {
  /** Selects a service and opens its sheet for editing. */
  edit(serviceId: string): void;
  /** Centres the canvas on a service's node. */
  focus(serviceId: string): void;
  start(serviceId: string): Promise<ActionResult>;
  stop(serviceId: string): Promise<ActionResult>;
  restart(serviceId: string): Promise<ActionResult>;
  showLogs(serviceId: string): void;
  openAddress(serviceId: string): Promise<ActionResult>;
  /** Opens the service's sheet with its deletion's confirmation up. */
  askDelete(serviceId: string): void;
  deleteService(serviceId: string): Promise<ActionResult>;
  launchAll(): Promise<ActionResult>;
  stopAll(): Promise<ActionResult>;
  newService(): void;
  openTerminal(): void;
  openBranchPicker(): void;
  setDark(dark: boolean): void;
  setNotifications(on: boolean): void;
  /** A browser tab may ask to notify only from the user's own gesture: a launch, a switch on. */
  askNotificationPermission(): void;
  openPalette(): void;
  returnToProjects(): void;
}

interface ActionBase<Id extends ActionId> {
  id: Id;
  label(context: ActionContext): string;
  /** The keys, as `aria-keyshortcuts` writes them; Control stands for Command on a Mac. */
  keys?(context: ActionContext): string | undefined;
  available(context: ActionContext): boolean;
  /** Offered as an entry of the command palette. */
  inPalette: boolean;
  /** The title of the toast that shows a failure's text. */
  failureTitle(context: ActionContext): string;
  run(context: ActionContext, effects: ActionEffects): Promise<ActionResult> | ActionResult;
}

export interface ServiceAction extends ActionBase<ServiceActionId> {
  scope: "service";
  /** The word on a button whose service is plain from where it sits (a card's "Start"). */
  short: string;
}

export interface PageAction extends ActionBase<PageActionId> {
  scope: "page";
}

export type Action = ServiceAction | PageAction;

const nameOf = (service: Service | undefined) => service?.displayName || service?.id || "";
const projectOpen = (context: ActionContext) => context.state.activeProject !== null;
/** The target is a service of the open project, as the state has it now. */
const current = (context: ActionContext): Service | undefined =>
  context.service
    ? context.state.services.find((service) => service.id === context.service!.id)
    : undefined;

/** A card's rule (node-actions.ts) for the current record of the target. */
function cardAllows(action: "start" | "stop" | "logs" | "open", context: ActionContext) {
  const service = current(context);
  if (!service || !projectOpen(context)) return false;
  return !isActionDisabled(
    action,
    service.status,
    service.pendingAction,
    serviceAddress(service) !== undefined,
    service.run?.phase,
  );
}

/** The header's branch control points at one repository (the only case it can switch). */
function singleRepository(gitInfo: ProjectGitInfo | null) {
  if (!gitInfo?.isMonorepo) return false;
  const { currentBranch, gitRoot } = branchTarget(gitInfo);
  return currentBranch !== null && gitRoot !== null;
}

const serviceId = (context: ActionContext) => context.service!.id;

export const ACTIONS: readonly Action[] = [
  {
    id: "go-to",
    scope: "service",
    short: "Go to",
    // The palette lists these under "Services": the name alone.
    label: (context) => nameOf(context.service),
    keys: (context) =>
      context.service
        ? keyOfService(serviceKeys(context.state.services), context.service.id)
        : undefined,
    available: (context) => projectOpen(context) && current(context) !== undefined,
    inPalette: true,
    failureTitle: (context) => `${nameOf(context.service)} could not be shown`,
    run(context, effects) {
      effects.edit(serviceId(context));
      effects.focus(serviceId(context));
      return OK;
    },
  },
  {
    id: "start",
    scope: "service",
    short: "Start",
    label: (context) => `Start ${nameOf(context.service)}`,
    available: (context) => cardAllows("start", context),
    inPalette: true,
    failureTitle: (context) => `${nameOf(context.service)} failed to start`,
    run: (context, effects) => effects.start(serviceId(context)),
  },
  {
    id: "stop",
    scope: "service",
    short: "Stop",
    label: (context) => `Stop ${nameOf(context.service)}`,
    available: (context) => cardAllows("stop", context),
    inPalette: true,
    failureTitle: (context) => `${nameOf(context.service)} failed to stop`,
    run: (context, effects) => effects.stop(serviceId(context)),
  },
  {
    id: "restart",
    scope: "service",
    short: "Restart",
    label: (context) => `Restart ${nameOf(context.service)}`,
    // A process to end and start again: running, or running but failing its check.
    available: (context) => {
      const service = current(context);
      if (!service || !projectOpen(context) || service.pendingAction) return false;
      const phase = service.run?.phase;
      if (phase === "waiting" || phase === "restarting") return false;
      return service.status === "running" || service.status === "degraded";
    },
    inPalette: true,
    failureTitle: (context) => `${nameOf(context.service)} failed to restart`,
    run: (context, effects) => effects.restart(serviceId(context)),
  },
  {
    id: "logs",
    scope: "service",
    short: "Logs",
    label: (context) => `Show ${nameOf(context.service)} logs`,
    available: (context) => cardAllows("logs", context),
    inPalette: true,
    failureTitle: (context) => `${nameOf(context.service)} logs could not be shown`,
    run(context, effects) {
      effects.showLogs(serviceId(context));
      return OK;
    },
  },
  {
    id: "open",
    scope: "service",
    short: "Open",
    label: (context) => `Open ${nameOf(context.service)}`,
    available: (context) => cardAllows("open", context),
    inPalette: true,
    failureTitle: (context) => `${nameOf(context.service)} could not be opened`,
    run: (context, effects) => effects.openAddress(serviceId(context)),
  },
  {
    id: "edit",
    scope: "service",
    short: "Edit",
    label: (context) => `Edit ${nameOf(context.service)}`,
    available: (context) => projectOpen(context) && current(context) !== undefined,
    // Choosing the service in the palette opens the same sheet.
    inPalette: false,
    failureTitle: (context) => `${nameOf(context.service)} could not be edited`,
    run(context, effects) {
      effects.edit(serviceId(context));
      return OK;
    },
  },
  {
    id: "delete",
    scope: "service",
    short: "Delete",
    // The ellipsis: it asks first, in the service's sheet.
    label: (context) => `Delete ${nameOf(context.service)}…`,
    available: (context) => projectOpen(context) && current(context) !== undefined,
    inPalette: true,
    failureTitle: () => "Failed to delete service",
    run(context, effects) {
      effects.askDelete(serviceId(context));
      return OK;
    },
  },
  {
    id: "confirm-delete",
    scope: "service",
    short: "Delete service",
    label: (context) => `Delete ${nameOf(context.service)}`,
    available: (context) => projectOpen(context) && current(context) !== undefined,
    // The confirmation's own button.
    inPalette: false,
    failureTitle: () => "Failed to delete service",
    run: (context, effects) => effects.deleteService(serviceId(context)),
  },
  {
    id: "launch-all",
    scope: "page",
    label: () => "Launch all",
    available: ({ state }) =>
      state.activeProject !== null &&
      !state.isOrchestrating &&
      state.services.some((service) => !isUnderWay(service)),
    inPalette: true,
    failureTitle: () => "Launch failed",
    run(_context, effects) {
      // Before any wait: the click is still the user's gesture.
      effects.askNotificationPermission();
      return effects.launchAll();
    },
  },
  {
    id: "stop-all",
    scope: "page",
    label: () => "Stop all",
    available: ({ state }) =>
      state.activeProject !== null && !state.isOrchestrating && isProjectRunning(state.services),
    inPalette: true,
    failureTitle: () => "Stop failed",
    run: (_context, effects) => effects.stopAll(),
  },
  {
    id: "new-service",
    scope: "page",
    label: () => "New service",
    available: projectOpen,
    inPalette: true,
    failureTitle: () => "Create service failed",
    run(_context, effects) {
      effects.newService();
      return OK;
    },
  },
  {
    id: "terminal",
    scope: "page",
    label: () => "Open terminal",
    available: projectOpen,
    inPalette: true,
    failureTitle: () => "The terminal could not be opened",
    run(_context, effects) {
      effects.openTerminal();
      return OK;
    },
  },
  {
    id: "switch-branch",
    scope: "page",
    label: () => "Switch branch…",
    available: ({ state }) =>
      state.activeProject !== null && !state.isOrchestrating && singleRepository(state.gitInfo),
    inPalette: true,
    failureTitle: () => "Failed to switch branch",
    run(_context, effects) {
      effects.openBranchPicker();
      return OK;
    },
  },
  {
    id: "theme",
    scope: "page",
    label: ({ dark }) => `Switch to ${dark ? "light" : "dark"} mode`,
    available: () => true,
    inPalette: true,
    failureTitle: () => "The theme could not be changed",
    run({ dark }, effects) {
      effects.setDark(!dark);
      return OK;
    },
  },
  {
    id: "notifications",
    scope: "page",
    label: ({ notifications }) =>
      notifications ? "Turn off failure notifications" : "Notify me when a service fails",
    available: () => true,
    inPalette: true,
    failureTitle: () => "Notifications could not be changed",
    run({ notifications }, effects) {
      effects.setNotifications(!notifications);
      // Turning them on is the user's gesture: the moment a browser tab may ask.
      if (!notifications) effects.askNotificationPermission();
      return OK;
    },
  },
  {
    id: "palette",
    scope: "page",
    label: () => "Command palette",
    keys: () => "Control+K",
    available: projectOpen,
    inPalette: false,
    failureTitle: () => "The command palette could not be opened",
    run(_context, effects) {
      effects.openPalette();
      return OK;
    },
  },
  {
    id: "projects",
    scope: "page",
    label: () => "Back to projects",
    available: projectOpen,
    inPalette: true,
    failureTitle: () => "The projects could not be shown",
    run(_context, effects) {
      effects.returnToProjects();
      return OK;
    },
  },
];

const BY_ID = new Map<ActionId, Action>(ACTIONS.map((action) => [action.id, action]));

export function actionById(id: ActionId): Action {
  const action = BY_ID.get(id);
  if (!action) throw new Error(`Unknown action ${id}`);
  return action;
}

/** One palette entry: an action, and the service it is about for a service action. */
export interface ActionEntry {
  action: Action;
  service?: Service;
  label: string;
}

/**
 * What the palette offers now, in the table's order (a service action once for each service it
 * is available for): only the entries available in `context`.
 */
export function paletteEntries(context: Omit<ActionContext, "service">): ActionEntry[] {
  const entries: ActionEntry[] = [];
  for (const action of ACTIONS) {
    if (!action.inPalette) continue;
    if (action.scope === "service") {
      for (const service of context.state.services) {
        const target = { ...context, service };
        if (action.available(target))
          entries.push({ action, service, label: action.label(target) });
      }
    } else if (action.available(context)) {
      entries.push({ action, label: action.label(context) });
    }
  }
  return entries;
}

/** Where `perform` reports what happened. */
export interface ActionReporter {
  error(title: string, options: { description: string; action?: ToastAction }): unknown;
}

/**
 * Runs one action if it is available in `context`. A failure is shown with the core's text
 * (unless the run already showed it); an action that is not available does nothing.
 */
export async function perform(
  id: ActionId,
  context: ActionContext,
  effects: ActionEffects,
  report: ActionReporter,
): Promise<ActionResult> {
  const action = actionById(id);
  if (action.scope === "service" && !context.service) {
    return { ok: false, message: `${action.label(context)} needs a service.`, reported: true };
  }
  if (!action.available(context)) {
    return { ok: false, message: `${action.label(context)} is not available now.`, reported: true };
  }
  const result = await action.run(context, effects);
  if (!result.ok && !result.reported) {
    report.error(action.failureTitle(context), {
      description: result.message,
      ...(result.offer && { action: result.offer }),
    });
  }
  return result;
}
