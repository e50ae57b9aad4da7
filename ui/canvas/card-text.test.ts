import { describe, expect, it } from "vitest";
import type { Service, ServiceStatusEvent } from "@/client";
import { markStartRequested, statusEventChange } from "@/state/service-updates";
import { commandChain, portLabel, usageLabel, displayStatus } from "./card-text";
import type { StatusTone, StatusWord } from "./card-text";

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
    expect(displayStatus({ status, pendingAction }).word).toBe(word);
  });

  const base: Service = {
    id: "api",
    name: "api",
    displayName: "API",
    commands: [],
    status: "stopped",
    dependsOn: [],
    tags: [],
  };
  type Event = Pick<ServiceStatusEvent, "status"> & Partial<ServiceStatusEvent>;
  // Each event applied to a stopped service as the page applies it: the card's sentence, the word
  // of the sidebar and palette, the look, and the quiet restart note.
  it.each<[string, Event, string, StatusWord, StatusTone, string | null]>([
    [
      "waiting",
      { status: "stopped", phase: "waiting", detail: "db (port 5432)" },
      "Waiting for db (port 5432)",
      "waiting",
      "busy",
      null,
    ],
    [
      "starting",
      { status: "stopped", phase: "starting", message: "Starting service..." },
      "Starting",
      "starting",
      "busy",
      null,
    ],
    [
      "setup",
      { status: "stopped", phase: "setup", step: 2, steps: 3 },
      "Setup 2 of 3",
      "starting",
      "busy",
      null,
    ],
    [
      "checking",
      { status: "running", phase: "checking", detail: "port 5432" },
      "Starting — waiting for port 5432",
      "starting",
      "busy",
      null,
    ],
    [
      "running",
      { status: "running", phase: "running", readyAfterMs: 840 },
      "Running",
      "running",
      "running",
      null,
    ],
    [
      "running after restarts",
      { status: "running", phase: "running", restarts: 2 },
      "Running",
      "running",
      "running",
      "restarted 2×",
    ],
    [
      "restarting",
      {
        status: "degraded",
        phase: "restarting",
        retryInMs: 3200,
        restarts: 2,
        message: "Command `npm start` failed with exit code 1",
      },
      "Restarting in 4 s",
      "restarting",
      "degraded",
      "restarted 2×",
    ],
    [
      "a failed readiness check",
      {
        status: "degraded",
        phase: "error",
        message: "Not ready after 60 s: http://localhost:8080/health answered 503",
      },
      "Not ready after 60 s: http://localhost:8080/health answered 503",
      "degraded",
      "degraded",
      null,
    ],
    [
      "a dependency that failed",
      { status: "degraded", phase: "ended", message: "not started: db failed" },
      "not started: db failed",
      "degraded",
      "degraded",
      null,
    ],
    [
      "given up restarting",
      {
        status: "error",
        phase: "ended",
        restarts: 5,
        message: "stopped restarting after 5 crashes in 2 minutes",
      },
      "stopped restarting after 5 crashes in 2 minutes",
      "error",
      "error",
      "restarted 5×",
    ],
    [
      "a plain end",
      { status: "stopped", phase: "ended", message: "Process stopped" },
      "Stopped",
      "stopped",
      "stopped",
      null,
    ],
    [
      // Texts are shown, never read: this one decides nothing.
      "no phase",
      { status: "stopped", message: "Starting service..." },
      "Stopped",
      "stopped",
      "stopped",
      null,
    ],
  ])("%s reads as the card says", (_name, event, text, word, tone, restarts) => {
    const shown = statusEventChange({ projectId: "p", serviceId: "api", ...event })(base);
    expect(displayStatus(shown)).toEqual({ text, word, tone, restarts });
  });

  it("a start the user asks for forgets the last run's failure", () => {
    const failed = statusEventChange({
      projectId: "p",
      serviceId: "api",
      status: "error",
      phase: "ended",
      message: "stopped restarting after 5 crashes in 2 minutes",
    })(base);
    expect(displayStatus(markStartRequested(failed))).toMatchObject({
      word: "starting",
      text: "Starting",
    });
  });
});
