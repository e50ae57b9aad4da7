import { describe, expect, it } from "vitest";
import type { ServiceStatusEvent } from "@/client";
import { createNotifier, REPEAT_GAP_MS, type PageNotification } from "./notifier";

const names = { service: "API", project: "Shop" };
const event = (fields: Partial<ServiceStatusEvent>): ServiceStatusEvent => ({
  projectId: "shop",
  serviceId: "api",
  status: "stopped",
  ...fields,
});

function harness(options: { focused?: boolean; enabled?: boolean } = {}) {
  let now = 1_000;
  const sent: PageNotification[] = [];
  const notifier = createNotifier({
    enabled: () => options.enabled ?? true,
    focused: () => options.focused ?? false,
    now: () => now,
    deliver: (notification) => sent.push(notification),
  });
  return { notifier, sent, advance: (ms: number) => (now += ms) };
}

describe("notifications about failing services", () => {
  it.each<[string, Partial<ServiceStatusEvent>, string | null]>([
    [
      "a crash that will be restarted",
      { status: "degraded", phase: "restarting", message: "Command `npm start` failed" },
      "API stopped unexpectedly",
    ],
    [
      "a run that ended badly",
      { status: "degraded", phase: "ended", message: "not started: db failed" },
      "API stopped unexpectedly",
    ],
    [
      "given up restarting",
      {
        status: "error",
        phase: "ended",
        message: "stopped restarting after 5 crashes in 2 minutes",
      },
      "API stopped restarting",
    ],
    [
      "a failed readiness check",
      { status: "degraded", phase: "error", message: "Not ready after 60 s: port 5432" },
      "API is not ready",
    ],
    ["a plain end", { status: "stopped", phase: "ended" }, null],
    ["running", { status: "running", phase: "running" }, null],
    ["no phase", { status: "degraded", message: "crashed" }, null],
  ])("%s", (_name, fields, title) => {
    const { notifier, sent } = harness();
    notifier.statusEvent(event(fields), names);
    expect(sent.map((n) => n.title)).toEqual(title ? [title] : []);
    if (title) {
      expect(sent[0]).toEqual({
        title,
        body: `Shop: ${fields.message}`,
        projectId: "shop",
        serviceId: "api",
      });
    }
  });

  it("says nothing while the window has the focus or the setting is off", () => {
    const crash = event({ status: "degraded", phase: "restarting" });
    for (const options of [{ focused: true }, { enabled: false }]) {
      const { notifier, sent } = harness(options);
      notifier.statusEvent(crash, names);
      expect(sent).toEqual([]);
    }
  });

  it("sends one per service and kind within a few seconds", () => {
    const { notifier, sent, advance } = harness();
    const crash = event({ status: "degraded", phase: "restarting" });
    notifier.statusEvent(crash, names);
    advance(1_000);
    notifier.statusEvent(crash, names);
    notifier.statusEvent({ ...crash, serviceId: "web" }, { ...names, service: "Web" });
    notifier.statusEvent(event({ status: "error", phase: "ended" }), names);
    advance(REPEAT_GAP_MS);
    notifier.statusEvent(crash, names);
    expect(sent.map((n) => `${n.serviceId}: ${n.title}`)).toEqual([
      "api: API stopped unexpectedly",
      "web: Web stopped unexpectedly",
      "api: API stopped restarting",
      "api: API stopped unexpectedly",
    ]);
  });

  it("an end after a stop the user asked for is that stop", () => {
    const { notifier, sent } = harness();
    notifier.stopRequested("shop", "api");
    notifier.statusEvent(event({ status: "degraded", phase: "ended" }), names);
    expect(sent).toEqual([]);
    // The stop explains one end only.
    notifier.statusEvent(event({ status: "degraded", phase: "ended" }), names);
    expect(sent).toHaveLength(1);
  });
});
