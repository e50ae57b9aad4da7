import type { KeldoraBridge } from "@/client/bridge";

type Handler = (args: Record<string, unknown>) => unknown;

/**
 * A bridge whose commands answer from `handlers` (a thrown value becomes the rejection, as the
 * shell rejects with the core's error text) and whose events are emitted by the test.
 */
export function fakeBridge(handlers: Record<string, Handler> = {}) {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const bridge: KeldoraBridge = {
    async invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      const handler = handlers[cmd];
      if (!handler) throw `Unknown command: ${cmd}`;
      return handler(args);
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    },
  };
  return {
    bridge,
    calls,
    emit(event: string, payload?: unknown) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
    },
    listenerCount(event: string) {
      return listeners.get(event)?.size ?? 0;
    },
  };
}
