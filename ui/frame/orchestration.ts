import { createStore } from "zustand/vanilla";

/**
 * Which way the whole-stack run in progress goes. The header cannot infer it from the
 * services: a stop-all makes the project "not running" as soon as its first service stops, and
 * a launch-all makes it "running" before the run ends, which would flip the button's
 * "Stopping…"/"Launching…" mid-run.
 */
export type OrchestrationDirection = "launch" | "stop";

export const orchestrationStore = createStore<{ direction: OrchestrationDirection | null }>()(
  () => ({ direction: null }),
);
