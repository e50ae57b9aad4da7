import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeAll, describe, expect, it, vi } from "vitest";
import type { Service } from "@/client";
import { CommandPalette, PALETTE_EMPTY } from "./command-palette";

beforeAll(() => {
  // jsdom lays nothing out; the widget scrolls the highlighted entry into view.
  Element.prototype.scrollIntoView ??= () => {};
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
});

const service = (id: string, displayName: string): Service =>
  ({ id, name: id, displayName, status: "stopped", commands: [] }) as unknown as Service;

const SERVICES = [service("api", "Gateway"), service("api-2", "Gateway"), service("web", "Web UI")];

function renderPalette(open: boolean) {
  const onOpenChange = vi.fn();
  const onSelect = vi.fn();
  const view = render(
    <CommandPalette
      open={open}
      services={SERVICES}
      onOpenChange={onOpenChange}
      onSelect={onSelect}
    />,
  );
  return { ...view, onOpenChange, onSelect };
}

describe("CommandPalette", () => {
  it("listens for Escape on the window only while open", () => {
    const closed = renderPalette(false);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(closed.onOpenChange).not.toHaveBeenCalled();
    closed.unmount();

    const open = renderPalette(true);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(open.onOpenChange).toHaveBeenCalledWith(false);
  });

  it("keeps services with the same display name apart and picks the one chosen", async () => {
    const user = userEvent.setup();
    const { onSelect, onOpenChange } = renderPalette(true);
    await user.type(screen.getByRole("combobox"), "gate");
    const entries = screen.getAllByRole("option").filter((o) => o.dataset.serviceId);
    expect(entries.map((o) => o.dataset.serviceId)).toEqual(["api", "api-2"]);
    await user.click(entries[1]!);
    expect(onSelect).toHaveBeenCalledWith("api-2");
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });

  it("shows the empty text when nothing matches", async () => {
    const user = userEvent.setup();
    renderPalette(true);
    await user.type(screen.getByRole("combobox"), "zzzq");
    expect(screen.getByText(PALETTE_EMPTY)).toBeTruthy();
    expect(screen.queryAllByRole("option")).toHaveLength(0);
  });
});
