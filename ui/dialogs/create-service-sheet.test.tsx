import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { Service } from "@/client";
import { TooltipProvider } from "@/primitives/tooltip";
import { CreateServiceSheet, type CreateServiceSheetProps } from "./create-service-sheet";

const client = vi.hoisted(() => ({
  createService: vi.fn(),
  updateService: vi.fn(),
  deleteService: vi.fn(),
  fetchBranches: vi.fn(),
  switchBranch: vi.fn(),
  isDesktopRuntime: true,
}));
const shell = vi.hoisted(() => ({ pickFolder: vi.fn() }));
const toast = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn() }));
vi.mock("@/client", () => client);
vi.mock("@/client/shell", () => shell);
vi.mock("@/primitives/toaster", () => ({ toast }));

const api: Service = {
  id: "api",
  name: "api",
  displayName: "API",
  commands: [],
  command: "",
  status: "stopped",
  dependsOn: [],
  tags: [],
};

function renderSheet(props: Partial<CreateServiceSheetProps> = {}) {
  const handlers = {
    onOpenChange: vi.fn(),
    onCreated: vi.fn(),
    onUpdated: vi.fn(),
    onDelete: vi.fn(async () => ({ ok: true }) as const),
  };
  const all: CreateServiceSheetProps = {
    open: true,
    projectId: "p",
    projectName: "Orbit",
    gitInfo: null,
    folderPicker: "native",
    ...handlers,
    ...props,
  };
  const view = render(
    <TooltipProvider>
      <CreateServiceSheet {...all} />
    </TooltipProvider>,
  );
  const rerender = (change: Partial<CreateServiceSheetProps>) =>
    view.rerender(
      <TooltipProvider>
        <CreateServiceSheet {...all} {...change} />
      </TooltipProvider>,
    );
  // Exact for a command row ("Command 1" is also in "Remove command 1").
  const type = (label: string, value: string) =>
    fireEvent.change(screen.getByLabelText(label, { exact: label.startsWith("Command") }), {
      target: { value },
    });
  const click = (name: string) => fireEvent.click(screen.getByRole("button", { name }));
  const value = (label: string) =>
    (screen.getByLabelText(label, { exact: false }) as HTMLInputElement).value;
  return { ...handlers, rerender, type, click, value };
}

describe("CreateServiceSheet", () => {
  beforeEach(() => {
    for (const fn of [client.createService, client.updateService, client.deleteService])
      fn.mockReset();
    shell.pickFolder.mockReset();
    toast.success.mockReset();
    toast.error.mockReset();
  });

  it("a service without commands opens with one empty row, and saving it so sends nothing", () => {
    const { click } = renderSheet({ mode: "edit", service: api });
    expect(screen.getAllByRole("textbox", { name: /^Command \d$/ })).toHaveLength(1);
    click("Save changes");
    expect(screen.getByRole("alert").textContent).toBe(
      "Add at least one command to run the service.",
    );
    expect(client.updateService).not.toHaveBeenCalled();
  });

  it("a failed creation keeps the form with the core's reason", async () => {
    client.createService.mockRejectedValue(new Error("A service named Ledger exists"));
    const { type, click, value, onCreated, onOpenChange } = renderSheet();
    type("Service name", "Ledger");
    type("Command 1", "bun dev");
    type("Port / endpoint", " 5432 ");
    click("Add service");
    await screen.findByText("A service named Ledger exists");
    expect(client.createService).toHaveBeenCalledWith(
      "p",
      "Ledger",
      undefined,
      ["bun dev"],
      undefined,
      "5432",
    );
    expect(toast.error).toHaveBeenCalledWith("Create service failed", {
      description: "A service named Ledger exists",
    });
    expect(onCreated).not.toHaveBeenCalled();
    expect(onOpenChange).not.toHaveBeenCalled();
    expect(value("Service name")).toBe("Ledger");
  });

  it("a refused edit stays in the open sheet with the core's reason and changes nothing", async () => {
    client.updateService.mockRejectedValue(new Error("Directory does not exist: /nowhere"));
    const { type, click, value, onUpdated, onOpenChange } = renderSheet({
      mode: "edit",
      service: { ...api, commands: ["bun dev"] },
    });
    type("Directory", "/nowhere");
    click("Save changes");
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Directory does not exist: /nowhere",
    );
    expect(toast.error).toHaveBeenCalledWith("Update service failed", {
      description: "Directory does not exist: /nowhere",
    });
    expect(toast.success).not.toHaveBeenCalled();
    expect(onUpdated).not.toHaveBeenCalled();
    expect(onOpenChange).not.toHaveBeenCalled();
    expect(value("Directory")).toBe("/nowhere");
    expect(screen.getByRole("button", { name: "Save changes" })).toHaveProperty("disabled", false);
  });

  it("cannot be dismissed while it saves", async () => {
    let finish!: (service: Service) => void;
    client.updateService.mockReturnValue(new Promise((resolve) => (finish = resolve)));
    const { click, onOpenChange, onUpdated } = renderSheet({
      mode: "edit",
      service: { ...api, commands: ["bun dev"] },
    });
    click("Save changes");
    await screen.findByText("Saving…");
    fireEvent.keyDown(screen.getByLabelText("Service name"), { key: "Escape" });
    expect(onOpenChange).not.toHaveBeenCalled();
    await act(async () => finish({ ...api, displayName: "API" }));
    expect(onUpdated).toHaveBeenCalledWith("p", { ...api, displayName: "API" });
    expect(toast.success).toHaveBeenCalledWith("API updated", {
      description: "Service configuration saved.",
    });
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });

  it("another service put in the open sheet refills the form; the same one does not", () => {
    const { type, value, rerender } = renderSheet({ mode: "edit", service: api });
    type("Service name", "Unsaved");
    rerender({ mode: "edit", service: { ...api, status: "running" } });
    expect(value("Service name")).toBe("Unsaved");
    rerender({ mode: "edit", service: { ...api, id: "web", displayName: "Web" } });
    expect(value("Service name")).toBe("Web");
  });

  it("a failed deletion keeps the confirmation open", async () => {
    const onDelete = vi.fn(async () => ({ ok: false, message: "The service is running" }) as const);
    const { click } = renderSheet({ mode: "edit", service: api, onDelete });
    click("Delete");
    expect(screen.getByRole("alertdialog").textContent).toContain(
      "This will permanently remove the service from Orbit. This action cannot be undone.",
    );
    click("Delete service");
    await waitFor(() => expect(onDelete).toHaveBeenCalledWith("api"));
    await waitFor(() =>
      expect(
        (screen.getByRole("button", { name: "Delete service" }) as HTMLButtonElement).disabled,
      ).toBe(false),
    );
    expect(screen.getByRole("alertdialog")).toBeTruthy();
  });

  it.each([
    // what the picker answers, the directory afterwards
    ["a folder", async () => "/srv/ledger", "/srv/ledger"],
    ["a cancel", async () => null, "/typed"],
  ])("Browse: %s", async (_, answer, expected) => {
    shell.pickFolder.mockImplementation(answer);
    const { type, click, value } = renderSheet();
    type("Directory", "/typed");
    click("Browse");
    await waitFor(() => expect(shell.pickFolder).toHaveBeenCalledWith("/typed"));
    await waitFor(() => expect(value("Directory")).toBe(expected));
  });

  it("a picker that fails suggests pasting the path, with no error line", async () => {
    shell.pickFolder.mockRejectedValue(new Error("no dialog"));
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    const { click } = renderSheet();
    click("Browse");
    await waitFor(() =>
      expect(toast.error).toHaveBeenCalledWith("Unable to open directory picker", {
        description: "Paste the folder path manually instead.",
      }),
    );
    expect(consoleError).toHaveBeenCalledWith(
      "[Keldora][CreateServiceSheet] Failed to open directory picker",
      expect.any(Error),
    );
    expect(screen.queryByRole("alert")).toBeNull();
    consoleError.mockRestore();
  });

  it("offers the project's other services as dependencies and sends the whole new list", async () => {
    const db: Service = { ...api, id: "db", name: "db", displayName: "Database" };
    const web: Service = { ...api, id: "web", name: "web", displayName: "Web" };
    const edited = { ...api, dependsOn: ["web"] };
    const onChangeDependencies = vi.fn(async () => true);
    renderSheet({
      mode: "edit",
      service: edited,
      services: [edited, db, web],
      onChangeDependencies,
    });
    const boxes = screen.getAllByRole("checkbox") as HTMLInputElement[];
    expect(boxes.map((box) => [box.parentElement?.textContent, box.checked])).toEqual([
      ["Database", false],
      ["Web", true],
    ]);
    await act(async () => fireEvent.click(screen.getByLabelText("Database")));
    expect(onChangeDependencies).toHaveBeenCalledWith("api", ["web", "db"]);
  });
});
