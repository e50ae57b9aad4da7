// The action table bound to the page: its state, its flows, the client and the toasts. Plain
// functions (no React), so a binding is tested over a store of its own.

import type { StoreApi } from "zustand/vanilla";
import { failureText } from "@/client/bridge";
import type { FrameFlows } from "@/frame/project-flows";
import type { AppStore } from "@/state/app-store";
import {
  OK,
  perform,
  type ActionContext,
  type ActionEffects,
  type ActionId,
  type ActionReporter,
  type ActionResult,
} from "./action-table";

export interface PageActions {
  /** The context as the page is now, about one service when its id is given. */
  context(serviceId?: string): ActionContext;
  /** Runs an action now, when it is available; a failure is shown with the core's text. */
  perform(id: ActionId, serviceId?: string): Promise<ActionResult>;
}

type Notify = (title: string, options?: { description?: string }) => unknown;

export interface PageActionDeps {
  store: StoreApi<AppStore>;
  flows: FrameFlows;
  deleteService(projectId: string, serviceId: string): Promise<boolean>;
  dark(): boolean;
  setDark(dark: boolean): void;
  notifications(): boolean;
  setNotifications(on: boolean): void;
  askNotificationPermission(): void;
  toast: { success: Notify; error: ActionReporter["error"] };
}

export function bindPageActions(deps: PageActionDeps): PageActions {
  const { store, flows, toast } = deps;
  const patch = (change: Parameters<AppStore["actions"]["patch"]>[0]) =>
    store.getState().actions.patch(change);

  async function deleteService(serviceId: string): Promise<ActionResult> {
    const { activeProject: project, services } = store.getState();
    const service = services.find((entry) => entry.id === serviceId);
    if (!project || !service) return OK;
    let removed: boolean;
    try {
      removed = await deps.deleteService(project.id, serviceId);
    } catch (error) {
      return { ok: false, message: failureText(error, "The service could not be deleted.") };
    }
    if (!removed) return { ok: false, message: "The service is no longer in this project." };
    toast.success(`${service.displayName} deleted`, {
      description: "Service removed from the project.",
    });
    patch({ serviceSheetOpen: false, serviceSheetMode: "create", serviceDeleteAsked: false });
    store.getState().actions.removeService(project.id, serviceId);
    return OK;
  }

  const effects: ActionEffects = {
    edit: flows.selectService,
    focus: flows.focusService,
    start: flows.start,
    stop: flows.stop,
    restart: flows.restart,
    showLogs: flows.showLogs,
    openAddress: flows.openAddress,
    askDelete: (serviceId) =>
      patch({
        selectedServiceId: serviceId,
        serviceSheetMode: "edit",
        serviceSheetOpen: true,
        serviceDeleteAsked: true,
      }),
    deleteService,
    launchAll: flows.launchAll,
    stopAll: flows.stopAll,
    newService: () => patch({ serviceSheetMode: "create", serviceSheetOpen: true }),
    openTerminal: () => patch({ terminalOpen: true }),
    openBranchPicker: () => patch({ branchPickerOpen: true }),
    setDark: deps.setDark,
    setNotifications: deps.setNotifications,
    askNotificationPermission: deps.askNotificationPermission,
    openPalette: () => patch({ paletteOpen: true }),
    returnToProjects: flows.returnToProjects,
  };

  function context(serviceId?: string): ActionContext {
    const state = store.getState();
    const service =
      serviceId === undefined
        ? undefined
        : (state.services.find((entry) => entry.id === serviceId) ?? {
            // Not (or no longer) listed: named by its id, and available for nothing.
            id: serviceId,
            name: serviceId,
            displayName: serviceId,
            commands: [],
            status: "stopped",
            dependsOn: [],
            tags: [],
          });
    return {
      state,
      ...(service && { service }),
      dark: deps.dark(),
      notifications: deps.notifications(),
    };
  }

  return {
    context,
    perform: (id, serviceId) => perform(id, context(serviceId), effects, toast),
  };
}
