import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { TerminalWindow } from "./terminal-window";

vi.mock("@/client", () => ({ client: { isDesktopRuntime: true, ptyHasSession: vi.fn() } }));
vi.mock("@/client/shell", () => ({
  getHomeDir: async () => "/home/dev",
  normalizePath: async (path: string) => path,
}));
// The shell's widget takes keys in a text area of its own, as xterm.js does.
vi.mock("./terminal-view", () => ({
  TerminalView: () => <textarea aria-label="Terminal input" />,
}));

describe("the terminal window by keyboard", () => {
  it("closes on its chord from inside the shell, and not on Escape", async () => {
    const onOpenChange = vi.fn();
    render(
      <TerminalWindow open projectId="p" initialDirectory="/srv/app" onOpenChange={onOpenChange} />,
    );
    const input = await screen.findByLabelText("Terminal input");
    expect(screen.getByText("Ctrl+Shift+X").closest("[data-slot]")?.textContent).toBe(
      "Ctrl+Shift+X to leave",
    );
    fireEvent.keyDown(input, { key: "Escape", code: "Escape" });
    fireEvent.keyDown(input, { key: "x", code: "KeyX", ctrlKey: true });
    fireEvent.keyDown(input, {
      key: "X",
      code: "KeyX",
      ctrlKey: true,
      shiftKey: true,
      altKey: true,
    });
    expect(onOpenChange).not.toHaveBeenCalled();
    fireEvent.keyDown(input, { key: "X", code: "KeyX", ctrlKey: true, shiftKey: true });
    expect(onOpenChange).toHaveBeenCalledExactlyOnceWith(false);
  });

  it("has only its two labelled buttons in the tab order", async () => {
    render(
      <TerminalWindow open projectId="p" initialDirectory="/srv/app" onOpenChange={vi.fn()} />,
    );
    await screen.findByLabelText("Terminal input");
    const names = screen.getAllByRole("button").map((button) => button.getAttribute("aria-label"));
    expect(names).toEqual(["Maximize window", "Close window"]);
  });
});
