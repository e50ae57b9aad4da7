import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import type { ServiceUsage } from "@/client";
import { USAGE_POLL_INTERVAL_MS, useServiceUsage } from "./use-service-usage";

let visibility: DocumentVisibilityState = "visible";

beforeEach(() => {
  vi.useFakeTimers();
  visibility = "visible";
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function row(serviceId: string, cpuPercent: number): ServiceUsage {
  return { serviceId, cpuPercent, memoryBytes: 1, ports: [] };
}

it("reads every 2 s while something runs and the page is visible, and never otherwise", async () => {
  const read = vi.fn(async (projectId: string) => [
    row(`${projectId}-api`, read.mock.calls.length),
  ]);
  const { result, rerender } = renderHook(
    ({ projectId, active }) => useServiceUsage(projectId, active, read),
    { initialProps: { projectId: "p", active: false } },
  );
  await act(() => vi.advanceTimersByTimeAsync(3 * USAGE_POLL_INTERVAL_MS));
  expect(read).not.toHaveBeenCalled();

  rerender({ projectId: "p", active: true });
  await act(() => vi.advanceTimersByTimeAsync(0));
  expect(read).toHaveBeenCalledTimes(1);
  expect(result.current.get("p-api")?.cpuPercent).toBe(1);
  await act(() => vi.advanceTimersByTimeAsync(USAGE_POLL_INTERVAL_MS));
  expect(read).toHaveBeenCalledTimes(2);
  expect(result.current.get("p-api")?.cpuPercent).toBe(2);

  // Hidden: no reads; shown again: one at once.
  visibility = "hidden";
  await act(() => vi.advanceTimersByTimeAsync(3 * USAGE_POLL_INTERVAL_MS));
  expect(read).toHaveBeenCalledTimes(2);
  visibility = "visible";
  await act(async () => {
    document.dispatchEvent(new Event("visibilitychange"));
    await vi.advanceTimersByTimeAsync(0);
  });
  expect(read).toHaveBeenCalledTimes(3);

  // Another project starts empty and reads its own; nothing runs: nothing shown.
  rerender({ projectId: "q", active: true });
  await act(() => vi.advanceTimersByTimeAsync(0));
  expect(read).toHaveBeenLastCalledWith("q");
  expect([...result.current.keys()]).toEqual(["q-api"]);
  rerender({ projectId: "q", active: false });
  expect(result.current.size).toBe(0);
  await act(() => vi.advanceTimersByTimeAsync(3 * USAGE_POLL_INTERVAL_MS));
  expect(read).toHaveBeenCalledTimes(4);
});

it("drops a reading that arrives after the project changed", async () => {
  let finish: (rows: ServiceUsage[]) => void = () => {};
  const read = vi.fn((projectId: string) =>
    projectId === "p"
      ? new Promise<ServiceUsage[]>((resolve) => (finish = resolve))
      : Promise.resolve([row("q-api", 5)]),
  );
  const { result, rerender } = renderHook(
    ({ projectId }) => useServiceUsage(projectId, true, read),
    { initialProps: { projectId: "p" } },
  );
  rerender({ projectId: "q" });
  await act(() => vi.advanceTimersByTimeAsync(0));
  await act(async () => finish([row("p-api", 9)]));
  expect([...result.current.keys()]).toEqual(["q-api"]);
});
