import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { appStore } from "./app-store";
import { useAppLifecycle } from "./use-app-lifecycle";
import { selectIsProjectRunning, useAppState } from "./use-app-state";

afterEach(() => {
  appStore.getState().actions.reset();
});

it("loads the project list on mount and derives values from the open project", async () => {
  const { result } = renderHook(() => {
    useAppLifecycle();
    return {
      loading: useAppState((s) => s.isLoadingProjects),
      running: useAppState(selectIsProjectRunning),
    };
  });
  await waitFor(() => expect(result.current.loading).toBe(false));
  const [option] = appStore.getState().projectOptions;
  expect(option!.project.id).toBe("tindrake");

  // The project counts as running (Stop is offered) as soon as any of its services runs.
  const stopped = option!.project.services.map((s) => ({ ...s, status: "stopped" as const }));
  act(() => {
    appStore.getState().actions.patch({
      activeProject: { ...option!.project, services: stopped },
      services: stopped,
    });
  });
  expect(result.current.running).toBe(false);
  act(() => {
    const { actions } = appStore.getState();
    actions.updateServiceEverywhere("tindrake", "backend", (s) => ({ ...s, status: "running" }));
  });
  expect(result.current.running).toBe(true);
});

it("drops a list that arrives after unmount", async () => {
  const { unmount } = renderHook(() => useAppLifecycle());
  unmount();
  await new Promise((resolve) => setTimeout(resolve, 10));
  expect(appStore.getState().projectOptions).toEqual([]);
});
