import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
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

beforeAll(() => {
  // jsdom lays nothing out; the list scrolls the highlighted option into view.
  Element.prototype.scrollIntoView ??= () => {};
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
});

function renderSwitcher() {
  const onBranchSwitch = vi.fn();
  const onRefresh = vi.fn();
  render(
    <TooltipProvider>
      <BranchSwitcher gitInfo={record} onBranchSwitch={onBranchSwitch} onRefresh={onRefresh} />
    </TooltipProvider>,
  );
  const button = () => screen.getByRole("button", { name: /main/ });
  const openMenu = async () => {
    fireEvent.click(button());
    return screen.findByRole("dialog", { name: "Branches" });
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
    ["a record with branches keeps them", ["main", "dev"], ["main (current)", "dev"]],
    ["no branches known shows no 'No branches found'", [], []],
  ])("a failed branch list shows the core's reason: %s", async (_case, listed, names) => {
    client.fetchBranches.mockRejectedValue(new Error("fatal: not a git repository"));
    render(
      <TooltipProvider>
        <BranchSwitcher gitInfo={{ ...record, sharedBranches: listed }} />
      </TooltipProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: /main/ }));
    const menu = await screen.findByRole("dialog", { name: "Branches" });
    expect((await within(menu).findByRole("alert")).textContent).toBe(
      "fatal: not a git repository",
    );
    expect(
      within(menu)
        .queryAllByRole("option")
        .map((item) => item.textContent),
    ).toEqual(names);
    expect(menu.textContent).not.toContain("No branches found");
  });

  it("choosing the current branch closes the menu without asking the core", async () => {
    const { openMenu } = renderSwitcher();
    const menu = await openMenu();
    await waitFor(() => expect(client.fetchBranches).toHaveBeenCalledWith("/repo"));
    fireEvent.click(await within(menu).findByRole("option", { name: /^main.*current/ }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(client.switchBranch).not.toHaveBeenCalled();
  });

  it("while a switch runs the button spins and is disabled; a failure stays in the menu", async () => {
    let finish!: (result: BranchSwitchResult) => void;
    client.switchBranch.mockReturnValue(new Promise((resolve) => (finish = resolve)));
    const { openMenu, button, onBranchSwitch, onRefresh } = renderSwitcher();
    const menu = await openMenu();
    fireEvent.click(within(menu).getByRole("option", { name: "dev" }));
    await waitFor(() => expect((button() as HTMLButtonElement).disabled).toBe(true));
    expect(button().querySelector('[data-slot="branch-switching"]')).not.toBeNull();
    expect(within(menu).getByRole("option", { name: "dev" }).getAttribute("aria-disabled")).toBe(
      "true",
    );
    await act(async () => finish({ success: false, error: "Failed to switch branch: nope" }));
    expect(within(screen.getByRole("dialog")).getByRole("alert").textContent).toBe(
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
    fireEvent.click(within(menu).getByRole("option", { name: "dev" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(client.switchBranch).toHaveBeenCalledWith("/repo", "dev");
    expect(onBranchSwitch).toHaveBeenCalledWith("/repo", "dev");
    expect(onRefresh).toHaveBeenCalledTimes(1);
    expect(onBranchSwitch.mock.invocationCallOrder[0]).toBeLessThan(
      onRefresh.mock.invocationCallOrder[0]!,
    );
  });

  it("the filter is a combobox: typing narrows the options, Enter switches to the one shown", async () => {
    client.switchBranch.mockResolvedValue({ success: true });
    const { openMenu, onBranchSwitch } = renderSwitcher();
    const menu = await openMenu();
    const filter = within(menu).getByRole("combobox", { name: "Find a branch" });
    await waitFor(() => expect(document.activeElement).toBe(filter));
    fireEvent.change(filter, { target: { value: "d" } });
    expect(
      within(menu)
        .getAllByRole("option")
        .map((item) => item.textContent),
    ).toEqual(["dev"]);
    // The focus stays in the field while the list marks the option Enter takes.
    fireEvent.keyDown(filter, { key: "ArrowDown" });
    expect(document.activeElement).toBe(filter);
    await waitFor(() =>
      expect(within(menu).getByRole("option", { name: "dev" }).getAttribute("aria-selected")).toBe(
        "true",
      ),
    );
    fireEvent.keyDown(filter, { key: "Enter" });
    await waitFor(() => expect(onBranchSwitch).toHaveBeenCalledWith("/repo", "dev"));
  });

  it("names uncommitted changes in the button's text, not only by a coloured dot", () => {
    render(
      <TooltipProvider>
        <BranchSwitcher
          gitInfo={{
            ...record,
            services: [
              {
                serviceId: "api",
                git: { gitRoot: "/repo", currentBranch: "main", branches: [], isDirty: true },
              },
            ],
          }}
        />
      </TooltipProvider>,
    );
    expect(screen.getByRole("button", { name: /main/ }).textContent).toContain(
      "Uncommitted changes",
    );
  });
});
