import { describe, expect, it } from "vitest";
import { commandChain, portLabel, usageLabel, displayStatus } from "./card-text";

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

it.each([
  [
    { serviceId: "s", cpuPercent: 99.6, memoryBytes: 210 * 1024 * 1024, ports: [3000, 9229] },
    "CPU 100% · 210 MiB · :3000 :9229",
  ],
  [{ serviceId: "s", cpuPercent: 0.2, memoryBytes: 3 * 1024 ** 3, ports: [] }, "CPU 0% · 3.0 GiB"],
  [{ serviceId: "s", cpuPercent: null, memoryBytes: null, ports: [80] }, ":80"],
  [{ serviceId: "s", cpuPercent: null, memoryBytes: null, ports: [] }, null],
  [null, null],
])("usage %o reads %s", (usage, label) => {
  expect(usageLabel(usage)).toBe(label);
});

describe("displayStatus", () => {
  it.each([
    ["running", undefined, "running"],
    ["stopped", "start", "starting"],
    ["running", "start", "starting"],
    ["running", "stop", "stopping"],
    ["degraded", undefined, "degraded"],
  ] as const)("%s with pending %s reads %s", (status, pendingAction, word) => {
    expect(displayStatus({ status, pendingAction })).toBe(word);
  });
});
