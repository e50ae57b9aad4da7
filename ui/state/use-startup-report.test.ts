import { describe, expect, it, vi } from "vitest";
import { announceStartupReport, startupReportText } from "./use-startup-report";

describe("announceStartupReport", () => {
  const cases = [
    { why: "nothing stopped: no toast", take: async () => ({ stoppedProcesses: 0 }), toasts: [] },
    {
      why: "three stopped: one toast that says so",
      take: async () => ({ stoppedProcesses: 3 }),
      toasts: [startupReportText(3)],
    },
    {
      why: "no desktop runtime: silent",
      take: () => Promise.reject(new Error("The desktop runtime is not available")),
      toasts: [],
    },
  ];
  it.each(cases)("$why", async ({ take, toasts }) => {
    const info = vi.fn();
    await announceStartupReport({ take, toast: { info } });
    expect(info.mock.calls.map((call) => call[0])).toEqual(toasts);
  });
});
