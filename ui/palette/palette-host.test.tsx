import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, expect, it, vi } from "vitest";
import type { Service } from "@/client";
import type { CanvasHandle } from "@/state";
import { appStore } from "@/state";
import { PageActionsContext, useBoundPageActions } from "@/actions/use-page-actions";
import { useFrameFlows } from "@/frame/use-frame-flows";
import { ThemeContext } from "@/frame/theme-provider";
import PaletteHost from "./palette-host";

/** The palette with the page's own actions, as `App` binds them. */
function Page({ children }: { children: React.ReactNode }) {
  const actions = useBoundPageActions(useFrameFlows(appStore));
  return <PageActionsContext.Provider value={actions}>{children}</PageActionsContext.Provider>;
}

beforeAll(() => {
  Element.prototype.scrollIntoView ??= () => {};
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
});

const service = (id: string, displayName: string): Service =>
  ({ id, name: id, displayName, status: "running", commands: [] }) as unknown as Service;

it("choosing a service selects it, opens its sheet, centres its node and closes the palette", async () => {
  const fitView = vi.fn(async () => true);
  const canvas = { getNode: (id: string) => ({ id }), fitView } as unknown as CanvasHandle;
  appStore.getState().actions.patch({
    activeProject: { id: "p", name: "Orbit", services: [], logs: {} },
    services: [service("api", "Gateway"), service("web", "Web UI")],
    paletteOpen: true,
    serviceSheetOpen: false,
    canvasInstance: canvas,
  });
  render(
    <ThemeContext.Provider value={{ preference: "dark", resolved: "dark", setPreference: vi.fn() }}>
      <Page>
        <PaletteHost open />
      </Page>
    </ThemeContext.Provider>,
  );
  await userEvent.setup().type(screen.getByRole("combobox"), "web{Enter}");
  expect(appStore.getState()).toMatchObject({
    selectedServiceId: "web",
    serviceSheetOpen: true,
    serviceSheetMode: "edit",
    paletteOpen: false,
  });
  expect(fitView).toHaveBeenCalledWith(expect.objectContaining({ nodes: [{ id: "web" }] }));
});
