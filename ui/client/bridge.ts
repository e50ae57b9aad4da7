// The two primitives under every client operation. The desktop shell (window or web mode)
// defines `window.__KELDORA_BRIDGE__` before the page's scripts run; without it the page is in
// a plain browser and the client works on demonstration data instead.

export interface KeldoraBridge {
  /** Resolves with the command's JSON result; rejects with the core's error text. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /**
   * As invoke, but rejects with an Error: the core's text as its message and, where the core
   * names the kind of failure ("already-running", "port-in-use"), that name as its `code`.
   */
  call?(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Delivers each event payload in emission order; returns the unlisten operation. */
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __KELDORA_BRIDGE__?: KeldoraBridge;
  }
}

export function findBridge(): KeldoraBridge | undefined {
  if (typeof window === "undefined") return undefined;
  const bridge = window.__KELDORA_BRIDGE__;
  return bridge && typeof bridge.invoke === "function" ? bridge : undefined;
}

/** Fixed for the life of the page: the shell injects the bridge before any script runs. */
export const isDesktopRuntime: boolean = findBridge() !== undefined;

export interface InvokeOptions {
  /** The bridge to use instead of the page's own (tests, tools). */
  bridge?: KeldoraBridge;
}

export function invokeCommand<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
  options: InvokeOptions = {},
): Promise<T> {
  const bridge = options.bridge ?? findBridge();
  if (!bridge) return Promise.reject(new Error("The desktop runtime is not available"));
  return bridge.invoke(cmd, args) as Promise<T>;
}

/** A failed command: the core's text, and the kind of failure when the core names one. */
export class CommandError extends Error {
  readonly code: string | undefined;
  constructor(text: string, code?: string) {
    super(text);
    this.name = "CommandError";
    this.code = code;
  }
}

/** The kind of failure a command's rejection names, if any. */
export function errorCode(error: unknown): string | undefined {
  if (error === null || typeof error !== "object") return undefined;
  const code = (error as { code?: unknown }).code;
  return typeof code === "string" && code !== "" ? code : undefined;
}

/** The text to show for a failed command: the core's own, or `fallback` when it gave none. */
export function failureText(error: unknown, fallback: string): string {
  const text =
    typeof error === "string" ? error : error instanceof Error ? error.message : undefined;
  return text?.trim() || fallback;
}

/** As invokeCommand, but a failure is a CommandError carrying the core's code when there is one. */
export async function callCommand<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
  options: InvokeOptions = {},
): Promise<T> {
  const bridge = options.bridge ?? findBridge();
  if (!bridge) throw new CommandError("The desktop runtime is not available");
  try {
    return (await (bridge.call ? bridge.call(cmd, args) : bridge.invoke(cmd, args))) as T;
  } catch (error) {
    if (error instanceof CommandError) throw error;
    const text = error instanceof Error ? error.message : String(error);
    throw new CommandError(text, errorCode(error));
  }
}

// Callbacks are held in a page-side table and reached by id, so a listener that was removed
// becomes inert at once even if the shell still delivers messages it had queued for it.
const callbacks = new Map<number, (payload: unknown) => void>();
let nextCallbackId = 0;

export function registerCallback(callback: (payload: unknown) => void, once = false): number {
  const id = ++nextCallbackId;
  callbacks.set(id, (payload) => {
    if (once) callbacks.delete(id);
    callback(payload);
  });
  return id;
}

export function runCallback(id: number, payload: unknown): void {
  callbacks.get(id)?.(payload);
}

export function unregisterCallback(id: number): void {
  callbacks.delete(id);
}
