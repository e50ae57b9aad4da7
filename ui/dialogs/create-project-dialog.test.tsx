import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { ProjectOption } from "../client";
import { CreateProjectDialog } from "./create-project-dialog";

const client = vi.hoisted(() => ({ createProject: vi.fn() }));
const toast = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn() }));
vi.mock("../client", () => client);
vi.mock("../primitives/toaster", () => ({ toast }));

const option: ProjectOption = {
  project: { id: "orbit", name: "Orbit", services: [], logs: {} },
  description: "",
  tags: [],
};

function renderDialog() {
  const onOpenChange = vi.fn();
  const onCreated = vi.fn();
  render(<CreateProjectDialog open onOpenChange={onOpenChange} onCreated={onCreated} />);
  const submit = () => fireEvent.click(screen.getByRole("button", { name: "Create project" }));
  const type = (label: string, value: string) =>
    fireEvent.change(screen.getByLabelText(label, { exact: false }), { target: { value } });
  return { onOpenChange, onCreated, submit, type };
}

describe("CreateProjectDialog", () => {
  beforeEach(() => {
    client.createProject.mockReset();
    toast.success.mockReset();
    toast.error.mockReset();
  });

  it("asks for a name when it is blank and calls nothing", () => {
    const { submit, type } = renderDialog();
    type("Project name", "   ");
    submit();
    expect(screen.getByRole("alert").textContent).toBe("Project name is required.");
    expect(client.createProject).not.toHaveBeenCalled();
  });

  it("creates with trimmed texts, announces it, hands the option on and closes", async () => {
    client.createProject.mockResolvedValue(option);
    const { submit, type, onCreated, onOpenChange } = renderDialog();
    type("Project name", "  Orbit  ");
    type("Description", "  ");
    submit();
    await waitFor(() => expect(onCreated).toHaveBeenCalledWith(option));
    expect(client.createProject).toHaveBeenCalledWith("Orbit", undefined);
    expect(toast.success).toHaveBeenCalledWith("Orbit created", {
      description: "Launching canvas…",
    });
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });

  it.each([
    // what the client gives, the text shown
    [
      "the core's refusal",
      () => Promise.reject(new Error("A project named Orbit exists")),
      "A project named Orbit exists",
    ],
    [
      "a refusal without text",
      () => Promise.reject(new Error(" ")),
      "The project could not be created.",
    ],
  ])("keeps the form open with the reason when creation fails: %s", async (_case, answer, text) => {
    client.createProject.mockImplementation(answer);
    const { submit, type, onCreated, onOpenChange } = renderDialog();
    type("Project name", "Orbit");
    submit();
    expect((await screen.findByRole("alert")).textContent).toBe(text);
    expect(toast.error).toHaveBeenCalledWith("Create project failed", { description: text });
    expect(onCreated).not.toHaveBeenCalled();
    expect(onOpenChange).not.toHaveBeenCalled();
    expect((screen.getByLabelText("Project name") as HTMLInputElement).value).toBe("Orbit");
  });

  it("limits the name to 64 characters and the description to 256", () => {
    renderDialog();
    expect(screen.getByLabelText("Project name").getAttribute("maxlength")).toBe("64");
    expect(screen.getByLabelText("Description", { exact: false }).getAttribute("maxlength")).toBe(
      "256",
    );
  });

  it("cannot be dismissed while it submits", async () => {
    let finish!: (value: ProjectOption) => void;
    client.createProject.mockReturnValue(new Promise((resolve) => (finish = resolve)));
    const { submit, type, onCreated, onOpenChange } = renderDialog();
    type("Project name", "Orbit");
    submit();
    await screen.findByText("Creating…");
    fireEvent.keyDown(screen.getByLabelText("Project name"), { key: "Escape" });
    fireEvent.click(screen.getByRole("button", { name: "Close" }));
    expect(onOpenChange).not.toHaveBeenCalled();
    finish(option);
    await waitFor(() => expect(onCreated).toHaveBeenCalledWith(option));
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });
});
