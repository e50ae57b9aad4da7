import type { KeldoraBridge } from "@/client/bridge";

type Handler = (args: Record<string, unknown>) => unknown;

/**
 * A bridge whose commands answer from `handlers` (a thrown value becomes the rejection, as the
 * shell rejects with the core's error text; `call` rejects with an Error carrying the thrown
 * value's `code`, as the shell does for the reply's code) and whose events are emitted by the test.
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
    async call(cmd, args = {}) {
      try {
        return await bridge.invoke(cmd, args);
      } catch (thrown) {
        const text = typeof thrown === "string" ? thrown : (thrown as { text?: string }).text;
        throw Object.assign(new Error(text ?? String(thrown)), {
          code: (thrown as { code?: string }).code,
        });
      }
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
