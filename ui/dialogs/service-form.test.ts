import { describe, expect, it } from "vitest";
import type { Service } from "@/client";
import {
  addCommandRow,
  checkServiceForm,
  emptyServiceForm,
  formFromService,
  removeCommandRow,
  setCommandRow,
} from "./service-form";

const service: Service = {
  id: "db",
  name: "db",
  displayName: "Database",
  commands: [],
  status: "running",
  dependsOn: [],
  tags: [],
  port: "CONVEX",
};

describe("command rows", () => {
  it.each([
    // rows, index removed, rows left
    [["a", "b", "c"], 1, ["a", "c"]],
    [["a", "b"], 0, ["b"]],
    [["only"], 0, [""]],
  ])("removing row %#", (rows, index, expected) => {
    expect(removeCommandRow(rows, index)).toEqual(expected);
  });

  it("typing changes one row and adding appends an empty one", () => {
    expect(setCommandRow(["a", "b"], 1, "bun dev")).toEqual(["a", "bun dev"]);
    expect(addCommandRow(["a"])).toEqual(["a", ""]);
  });
});

describe("filling", () => {
  it("a service without commands gets one empty row; a text port stays text", () => {
    expect(formFromService(service)).toEqual({
      name: "Database",
      description: "",
      directory: "",
      commands: [""],
      port: "CONVEX",
    });
    expect(formFromService({ ...service, port: 3000, commands: ["a", "b"] })).toMatchObject({
      port: "3000",
      commands: ["a", "b"],
    });
  });
});

describe("checkServiceForm", () => {
  const form = (change: Partial<ReturnType<typeof emptyServiceForm>>) => ({
    ...emptyServiceForm(),
    name: "API",
    commands: ["bun dev"],
    ...change,
  });

  it.each([
    ["no project", form({}), " ", "Select a project before adding services."],
    ["a blank name", form({ name: "   " }), "p", "Service name is required."],
    [
      "command rows of blanks only",
      form({ commands: ["  ", ""] }),
      "p",
      "Add at least one command to run the service.",
    ],
  ])("%s stops the submission", (_, values, projectId, error) => {
    expect(checkServiceForm(values, projectId)).toEqual({ error });
  });

  it("sends trimmed texts and the non-blank commands in order", () => {
    expect(
      checkServiceForm(
        form({
          name: " API ",
          description: " d ",
          directory: " /srv ",
          commands: ["", " bun install", "  ", "bun dev "],
          port: " postgres ",
        }),
        "p",
      ),
    ).toEqual({
      values: {
        name: "API",
        description: "d",
        directory: "/srv",
        commands: ["bun install", "bun dev"],
        port: "postgres",
      },
    });
  });
});
