import { describe, expect, it } from "vitest";
import { isActionDisabled, NODE_ACTIONS, serviceAddress } from "./node-actions";

describe("isActionDisabled", () => {
  it.each([
    // status, pending action, phase, [start, stop, logs, open] enabled
    ["stopped", undefined, undefined, [true, false, true, false]],
    ["running", undefined, undefined, [false, true, true, true]],
    ["degraded", undefined, undefined, [true, true, true, false]],
    ["stopped", "start", undefined, [false, false, true, false]],
    ["running", "stop", undefined, [false, false, true, true]],
    ["error", undefined, "ended", [true, false, true, false]],
    // No process yet, or between two runs: Stop ends the wait.
    ["stopped", undefined, "waiting", [false, true, true, false]],
    ["degraded", undefined, "restarting", [false, true, true, false]],
  ] as const)("%s with pending %s in phase %s", (status, pending, phase, enabled) => {
    expect(NODE_ACTIONS.map((id) => !isActionDisabled(id, status, pending, true, phase))).toEqual(
      enabled,
    );
  });
  it("offers no Open to a running service without an address", () => {
    expect(isActionDisabled("open", "running", undefined, false)).toBe(true);
  });
});

describe("serviceAddress", () => {
  it.each([
    [{ port: 3000 }, "http://localhost:3000"],
    [{ port: "CONVEX" }, undefined],
    [{ port: undefined }, undefined],
  ])("%o opens %s", (service, address) => {
    expect(serviceAddress(service)).toBe(address);
  });
});
