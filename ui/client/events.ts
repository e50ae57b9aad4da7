// Event subscription, loaded on first use so the first paint does not wait for it.

import { findBridge, registerCallback, runCallback, unregisterCallback } from "./bridge";
import type { KeldoraBridge } from "./bridge";

export type UnlistenFn = () => void;

export async function listen(
  event: string,
  handler: (payload: unknown) => void,
  bridge: KeldoraBridge | undefined = findBridge(),
): Promise<UnlistenFn> {
  if (!bridge) throw new Error("The desktop runtime is not available");
  const id = registerCallback(handler);
  let unlisten: () => void;
  try {
    unlisten = bridge.listen(event, (payload) => runCallback(id, payload));
  } catch (error) {
    unregisterCallback(id);
    throw error;
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    unregisterCallback(id);
    unlisten();
  };
}
