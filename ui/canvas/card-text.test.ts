import { expect, it } from "vitest";
import { commandChain, portLabel } from "./card-text";

it.each([
  [{ commands: ["bun install", "bun dev"], command: "bun dev" }, "bun install → bun dev"],
  [{ commands: [], command: "convex dev" }, "convex dev"],
  [{ commands: [], command: undefined }, "—"],
  [{ commands: [], command: "  " }, "—"],
])("the chain of %o reads %s", (service, text) => {
  expect(commandChain(service)).toBe(text);
});

it.each([
  [3000, "Port 3000"],
  ["CONVEX", "Port CONVEX"],
  [0, null],
  ["", null],
  [undefined, null],
])("port %o gives the chip %s", (port, label) => {
  expect(portLabel(port)).toBe(label);
});
