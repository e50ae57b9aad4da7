import { describe, expect, it, vi } from "vitest";
import { createClient, DEMO_PROJECT_OPTIONS, deepCopy, CommandError } from "@/client";
import type { FrameFlows } from "@/frame/project-flows";
import { createAppStore } from "@/state";
import { bindPageActions } from "./page-actions";

/** The page's actions over a store of their own with the demonstration project open. */
function page(deleteService: (projectId: string, serviceId: string) => Promise<boolean>) {
  const store = createAppStore({ client: createClient(undefined), target: undefined });
  const project = deepCopy(DEMO_PROJECT_OPTIONS[0]!.project);
  store.getState().actions.patch({
    activeProject: project,
    services: project.services,
    selectedServiceId: "db",
    serviceSheetOpen: true,
    serviceSheetMode: "edit",
  });
  const toast = { success: vi.fn(), error: vi.fn() };
  const actions = bindPageActions({
    store,
    flows: {} as FrameFlows,
    deleteService,
    dark: () => true,
    setDark: vi.fn(),
    notifications: () => true,
    setNotifications: vi.fn(),
    askNotificationPermission: vi.fn(),
    toast,
  });
  return { store, toast, actions };
}

const ids = (store: ReturnType<typeof page>["store"]) =>
  store.getState().services.map((service) => service.id);

describe("delete", () => {
  it("a refusal shows the core's text and leaves the service and its sheet", async () => {
    const { store, toast, actions } = page(() =>
      Promise.reject(new CommandError("Service db is running; stop it first")),
    );
    const result = await actions.perform("confirm-delete", "db");
    expect(result).toEqual({ ok: false, message: "Service db is running; stop it first" });
    expect(toast.error).toHaveBeenCalledWith("Failed to delete service", {
      description: "Service db is running; stop it first",
    });
    expect(ids(store)).toContain("db");
    expect(store.getState().serviceSheetOpen).toBe(true);
  });

  it("a deletion removes the service and closes its sheet", async () => {
    const { store, toast, actions } = page(async () => true);
    expect(await actions.perform("confirm-delete", "db")).toEqual({ ok: true });
    expect(ids(store)).not.toContain("db");
    expect(store.getState()).toMatchObject({ serviceSheetOpen: false, selectedServiceId: null });
    expect(toast.success).toHaveBeenCalledWith("Database (Convex) deleted", {
      description: "Service removed from the project.",
    });
  });
});
