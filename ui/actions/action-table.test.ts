import { describe, expect, it, vi } from "vitest";
import type { ProjectGitInfo, Service } from "@/client";
import {
  ACTIONS,
  actionById,
  paletteEntries,
  perform,
  type ActionContext,
  type ActionEffects,
  type ActionState,
} from "./action-table";
import { matchesChord } from "./use-action-keys";

const service = (id: string, displayName: string, patch: Partial<Service> = {}): Service => ({
  id,
  name: id,
  displayName,
  commands: ["run"],
  status: "stopped",
  dependsOn: [],
  tags: [],
  port: 3000,
  ...patch,
});

const oneRepo: ProjectGitInfo = {
  isMonorepo: true,
  sharedBranch: "main",
  sharedGitRoot: "/src/orbit",
  services: [],
} as unknown as ProjectGitInfo;

function stateWith(services: Service[], patch: Partial<ActionState> = {}): ActionState {
  return {
    activeProject: { id: "p", name: "Orbit", services, logs: {} },
    services,
    isOrchestrating: false,
    gitInfo: null,
    ...patch,
  };
}

const contextOf = (state: ActionState, target?: Service): ActionContext => ({
  state,
  ...(target && { service: target }),
  dark: true,
  notifications: true,
});

/** The ids available in `context`, in the table's order, for one scope. */
const availableIds = (context: ActionContext, scope: "service" | "page") =>
  ACTIONS.filter((a) => a.scope === scope && a.available(context)).map((a) => a.id);

describe("a service's actions", () => {
  it.each([
    // the service's record, the actions offered for it
    [{}, ["go-to", "start", "logs", "edit", "delete", "confirm-delete"]],
    [
      { status: "running" },
      ["go-to", "stop", "restart", "logs", "open", "edit", "delete", "confirm-delete"],
    ],
    [
      { status: "running", port: "CONVEX" },
      ["go-to", "stop", "restart", "logs", "edit", "delete", "confirm-delete"],
    ],
    [
      { status: "degraded" },
      ["go-to", "start", "stop", "restart", "logs", "edit", "delete", "confirm-delete"],
    ],
    [{ pendingAction: "start" }, ["go-to", "logs", "edit", "delete", "confirm-delete"]],
    // Waiting for its dependencies: no process yet, Stop ends the wait.
    [{ run: { phase: "waiting" } }, ["go-to", "stop", "logs", "edit", "delete", "confirm-delete"]],
  ] as const)("%o offers %j", (patch, ids) => {
    const api = service("api", "API", patch as Partial<Service>);
    expect(availableIds(contextOf(stateWith([api]), api), "service")).toEqual(ids);
  });

  it("offers nothing for a service that is not listed, or with no project open", () => {
    const api = service("api", "API", { status: "running" });
    const gone = contextOf(stateWith([]), api);
    const closed = contextOf({ ...stateWith([api]), activeProject: null }, api);
    expect([availableIds(gone, "service"), availableIds(closed, "service")]).toEqual([[], []]);
  });

  it.each([
    ["go-to", "API", "a"],
    ["start", "Start API", undefined],
    ["restart", "Restart API", undefined],
    ["logs", "Show API logs", undefined],
    ["open", "Open API", undefined],
    ["delete", "Delete API…", undefined],
    ["confirm-delete", "Delete API", undefined],
  ] as const)("%s is labelled %j with keys %j", (id, label, keys) => {
    const api = service("api", "API");
    const context = contextOf(stateWith([api, service("web", "Web")]), api);
    const action = actionById(id);
    expect([action.label(context), action.keys?.(context)?.toLowerCase()]).toEqual([label, keys]);
  });
});

describe("the page's actions", () => {
  const stopped = service("db", "Database");
  const running = service("api", "API", { status: "running" });
  it.each([
    // the state, actions offered, actions not offered
    ["nothing runs", stateWith([stopped]), ["launch-all", "new-service", "terminal"], ["stop-all"]],
    ["something runs", stateWith([stopped, running]), ["launch-all", "stop-all"], []],
    ["everything runs", stateWith([running]), ["stop-all", "projects"], ["launch-all"]],
    [
      "a run is under way",
      stateWith([running], { isOrchestrating: true }),
      ["new-service"],
      ["launch-all", "stop-all"],
    ],
    ["no repository", stateWith([stopped]), [], ["switch-branch"]],
    ["one repository", stateWith([stopped], { gitInfo: oneRepo }), ["switch-branch"], []],
    [
      "one repository during a run",
      stateWith([stopped], { gitInfo: oneRepo, isOrchestrating: true }),
      ["theme"],
      ["switch-branch"],
    ],
  ] as const)("with %s", (_, state, offered, notOffered) => {
    const ids = availableIds(contextOf(state), "page");
    expect(ids).toEqual(expect.arrayContaining([...offered]));
    for (const id of notOffered) expect(ids).not.toContain(id);
  });

  it("offers only the theme and notifications on the project picker", () => {
    const ids = availableIds(contextOf({ ...stateWith([]), activeProject: null }), "page");
    expect(ids).toEqual(["theme", "notifications"]);
  });

  it.each([
    [true, true, "Switch to light mode", "Turn off failure notifications"],
    [false, false, "Switch to dark mode", "Notify me when a service fails"],
  ])("dark %s, notifications %s: %s, %s", (dark, notifications, theme, notify) => {
    const context = { ...contextOf(stateWith([])), dark, notifications };
    expect([
      actionById("theme").label(context),
      actionById("notifications").label(context),
    ]).toEqual([theme, notify]);
  });
});

describe("the palette's entries", () => {
  it("lists what is available now, services' actions with their names", () => {
    const api = service("api", "API", { status: "running" });
    const labels = paletteEntries(contextOf(stateWith([api, service("db", "Database")]))).map(
      (entry) => entry.label,
    );
    expect(labels).toEqual(
      expect.arrayContaining(["API", "Restart API", "Stop API", "Start Database", "Stop all"]),
    );
    expect(labels).not.toContain("Restart Database");
    expect(labels).not.toContain("Edit API"); // the service's own entry opens its sheet
    expect(labels).not.toContain("Command palette");
  });
});

describe("perform", () => {
  function effects(patch: Partial<ActionEffects> = {}): ActionEffects {
    const ok = async () => ({ ok: true }) as const;
    return {
      edit: vi.fn(),
      focus: vi.fn(),
      start: vi.fn(ok),
      stop: vi.fn(ok),
      restart: vi.fn(ok),
      showLogs: vi.fn(),
      openAddress: vi.fn(ok),
      askDelete: vi.fn(),
      deleteService: vi.fn(ok),
      launchAll: vi.fn(ok),
      stopAll: vi.fn(ok),
      newService: vi.fn(),
      openTerminal: vi.fn(),
      openBranchPicker: vi.fn(),
      setDark: vi.fn(),
      setNotifications: vi.fn(),
      askNotificationPermission: vi.fn(),
      openPalette: vi.fn(),
      returnToProjects: vi.fn(),
      ...patch,
    };
  }
  const api = service("api", "API", { status: "running" });
  const context = contextOf(stateWith([api]), api);

  it.each([
    // action, what the effect answers, the toast shown (title, description, offer label)
    [
      "restart",
      { ok: false, message: "no such directory" },
      ["API failed to restart", "no such directory", undefined],
    ],
    [
      "stop",
      { ok: false, message: "Port taken", offer: { label: "Stop it", onClick: () => {} } },
      ["API failed to stop", "Port taken", "Stop it"],
    ],
    [
      "confirm-delete",
      { ok: false, message: "The service is running" },
      ["Failed to delete service", "The service is running", undefined],
    ],
    ["stop", { ok: false, message: "each shown already", reported: true }, null],
    ["stop", { ok: true }, null],
  ] as const)("%s answering %o shows %j", async (id, answer, shown) => {
    const error = vi.fn();
    const effect = id === "restart" ? "restart" : id === "stop" ? "stop" : "deleteService";
    const result = await perform(id, context, effects({ [effect]: async () => answer }), { error });
    expect(result).toEqual(answer);
    if (shown === null) expect(error).not.toHaveBeenCalled();
    else {
      const [title, description, offer] = shown;
      expect(error).toHaveBeenCalledWith(title, expect.objectContaining({ description }));
      expect(error.mock.calls[0]![1].action?.label).toBe(offer);
    }
  });

  it("does nothing when the action is not available, or has no service to act on", async () => {
    const error = vi.fn();
    const fx = effects();
    const idle = contextOf(stateWith([service("api", "API")]), service("api", "API"));
    expect((await perform("stop", idle, fx, { error })).ok).toBe(false);
    expect((await perform("start", contextOf(stateWith([api])), fx, { error })).ok).toBe(false);
    expect(fx.stop).not.toHaveBeenCalled();
    expect(fx.start).not.toHaveBeenCalled();
    expect(error).not.toHaveBeenCalled();
  });

  it("a launch asks to notify before it waits for anything", async () => {
    const order: string[] = [];
    const fx = effects({
      askNotificationPermission: () => order.push("ask"),
      launchAll: async () => {
        order.push("launch");
        return { ok: true };
      },
    });
    await perform("launch-all", contextOf(stateWith([service("db", "Database")])), fx, {
      error: vi.fn(),
    });
    expect(order).toEqual(["ask", "launch"]);
  });
});

describe("chords", () => {
  it.each([
    // key, ctrl, meta, alt, shift, matches "Control+K"
    ["k", true, false, false, false, true],
    ["K", false, true, false, false, true],
    ["k", false, false, false, false, false],
    ["k", true, false, true, false, false],
    ["k", true, false, false, true, false],
    ["j", true, false, false, false, false],
  ])("%s ctrl %s meta %s alt %s shift %s: %s", (key, ctrlKey, metaKey, altKey, shiftKey, hit) => {
    expect(matchesChord({ key, ctrlKey, metaKey, altKey, shiftKey }, "Control+K")).toBe(hit);
  });
});
