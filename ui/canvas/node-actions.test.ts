import { describe, expect, it } from "vitest";
import { isActionDisabled, NODE_ACTIONS, serviceAddress } from "./node-actions";

describe("isActionDisabled", () => {
  it.each([
    // status, pending action, [start, stop, logs, open] enabled
    ["stopped", undefined, [true, false, true, false]],
    ["running", undefined, [false, true, true, true]],
    ["degraded", undefined, [true, true, true, false]],
    ["stopped", "start", [false, false, true, false]],
    ["running", "stop", [false, false, true, true]],
  ] as const)("%s with pending %s", (status, pending, enabled) => {
    expect(NODE_ACTIONS.map((a) => !isActionDisabled(a.id, status, pending))).toEqual(enabled);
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
