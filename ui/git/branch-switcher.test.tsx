import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { BranchSwitchResult, ProjectGitInfo } from "@/client";
import { TooltipProvider } from "@/primitives/tooltip";
import { BranchSwitcher } from "./branch-switcher";

const client = vi.hoisted(() => ({ fetchBranches: vi.fn(), switchBranch: vi.fn() }));
vi.mock("@/client", () => client);

const record: ProjectGitInfo = {
  isMonorepo: true,
  sharedGitRoot: "/repo",
  sharedBranch: "main",
  sharedBranches: ["main", "dev"],
  services: [{ serviceId: "api", git: null }],
  gitRootToServices: { "/repo": ["api"] },
};

function renderSwitcher() {
  const onBranchSwitch = vi.fn();
  const onRefresh = vi.fn();
  render(
    <TooltipProvider>
      <BranchSwitcher gitInfo={record} onBranchSwitch={onBranchSwitch} onRefresh={onRefresh} />
    </TooltipProvider>,
  );
  // Hidden from assistive technology while the menu is open.
  const button = () => screen.getByRole("button", { name: /main/, hidden: true });
  const openMenu = async () => {
    fireEvent.keyDown(button(), { key: "Enter" });
    return screen.findByRole("menu");
  };
  return { onBranchSwitch, onRefresh, button, openMenu };
}

describe("BranchSwitcher", () => {
  beforeEach(() => {
    client.fetchBranches.mockReset().mockResolvedValue(["main", "dev"]);
    client.switchBranch.mockReset();
  });

  it.each([
    // what the record lists, what the menu shows besides the error
    ["a record with branches keeps them", ["main", "dev"], ["main", "dev"]],
    ["no branches known shows no 'No branches found'", [], []],
  ])("a failed branch list shows the core's reason: %s", async (_case, listed, names) => {
    client.fetchBranches.mockRejectedValue(new Error("fatal: not a git repository"));
    render(
      <TooltipProvider>
        <BranchSwitcher gitInfo={{ ...record, sharedBranches: listed }} />
      </TooltipProvider>,
    );
    fireEvent.keyDown(screen.getByRole("button", { name: /main/ }), { key: "Enter" });
    const menu = await screen.findByRole("menu");
    expect((await within(menu).findByRole("alert")).textContent).toBe(
      "fatal: not a git repository",
    );
    expect(
      within(menu)
        .queryAllByRole("menuitem")
        .map((item) => item.textContent),
    ).toEqual(names);
    expect(menu.textContent).not.toContain("No branches found");
  });

  it("choosing the current branch closes the menu without asking the core", async () => {
    const { openMenu } = renderSwitcher();
    const menu = await openMenu();
    await waitFor(() => expect(client.fetchBranches).toHaveBeenCalledWith("/repo"));
    fireEvent.click(within(menu).getByRole("menuitem", { name: "main" }));
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
    expect(client.switchBranch).not.toHaveBeenCalled();
  });

  it("while a switch runs the button spins and is disabled; a failure stays in the menu", async () => {
    let finish!: (result: BranchSwitchResult) => void;
    client.switchBranch.mockReturnValue(new Promise((resolve) => (finish = resolve)));
    const { openMenu, button, onBranchSwitch, onRefresh } = renderSwitcher();
    const menu = await openMenu();
    fireEvent.click(within(menu).getByRole("menuitem", { name: "dev" }));
    await waitFor(() => expect((button() as HTMLButtonElement).disabled).toBe(true));
    expect(button().querySelector('[data-slot="branch-switching"]')).not.toBeNull();
    expect(within(menu).getByRole("menuitem", { name: "dev" }).getAttribute("aria-disabled")).toBe(
      "true",
    );
    await act(async () => finish({ success: false, error: "Failed to switch branch: nope" }));
    expect(within(screen.getByRole("menu")).getByRole("alert").textContent).toBe(
      "Failed to switch branch: nope",
    );
    expect((button() as HTMLButtonElement).disabled).toBe(false);
    expect(onBranchSwitch).not.toHaveBeenCalled();
    expect(onRefresh).not.toHaveBeenCalled();
  });

  it("a successful switch reports the root and branch, asks for a refresh, and closes", async () => {
    client.switchBranch.mockResolvedValue({ success: true });
    const { openMenu, onBranchSwitch, onRefresh } = renderSwitcher();
    const menu = await openMenu();
    fireEvent.click(within(menu).getByRole("menuitem", { name: "dev" }));
    await waitFor(() => expect(screen.queryByRole("menu")).toBeNull());
    expect(client.switchBranch).toHaveBeenCalledWith("/repo", "dev");
    expect(onBranchSwitch).toHaveBeenCalledWith("/repo", "dev");
    expect(onRefresh).toHaveBeenCalledTimes(1);
    expect(onBranchSwitch.mock.invocationCallOrder[0]).toBeLessThan(
      onRefresh.mock.invocationCallOrder[0]!,
    );
  });

  it("Down in the filter moves on to the first name shown", async () => {
    const { openMenu } = renderSwitcher();
    const menu = await openMenu();
    const filter = within(menu).getByRole("textbox", { name: "Find a branch" });
    fireEvent.change(filter, { target: { value: "d" } });
    expect(
      within(menu)
        .getAllByRole("menuitem")
        .map((item) => item.textContent),
    ).toEqual(["dev"]);
    fireEvent.keyDown(filter, { key: "ArrowDown" });
    expect(document.activeElement?.textContent).toBe("dev");
  });
});
