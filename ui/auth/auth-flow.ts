// The sign-in flow over useAuthStore: start, start over, cancel and sign out. At most one poll
// runs; starting one cancels the one before, and a cancelled poll leaves the store as its
// canceller set it.

import { isDesktopRuntime } from "@/client";
import { useAuthStore } from "@/state/auth-store";
import {
  createAuthSession,
  deleteAuthSession,
  isCancellation,
  openInBrowser,
  pollAuthSession,
  type AuthApiOptions,
} from "./api";

export const START_FAILED = "We couldn't start the auth flow. Check your API configuration.";
export const VERIFY_FAILED = "Failed to verify session. Try again.";

type Notify = (message: string) => unknown;

export interface AuthFlowDeps {
  api?: AuthApiOptions;
  openInBrowser?: (url: string) => Promise<void>;
  toastSuccess?: Notify;
  /** Told when the flow reached "ready" (the dialog closes then). */
  onAuthenticated?: () => void;
}

function messageOf(error: unknown): string {
  return error instanceof Error && error.message ? error.message : "";
}

export function createAuthFlow(deps: AuthFlowDeps = {}) {
  const store = useAuthStore;
  const open = deps.openInBrowser ?? ((url) => openInBrowser(url, { isDesktopRuntime }));
  let poll: AbortController | null = null;

  function cancelPoll() {
    poll?.abort();
    poll = null;
  }

  async function runPoll() {
    cancelPoll();
    const controller = new AbortController();
    poll = controller;
    const session = store.getState().session;
    if (!session) return;
    try {
      const { profile, tokens } = await pollAuthSession(session, controller.signal, deps.api);
      if (controller.signal.aborted) return;
      store.getState().setResult(profile, tokens);
      deps.toastSuccess?.("Keldora desktop authenticated");
      deps.onAuthenticated?.();
    } catch (error) {
      if (isCancellation(error) || controller.signal.aborted) return;
      store.getState().setStatus("error");
      store.getState().setError(messageOf(error) || VERIFY_FAILED);
    } finally {
      if (poll === controller) poll = null;
    }
  }

  async function start() {
    const state = store.getState();
    state.setError(null);
    state.setStatus("creating");
    try {
      const session = await createAuthSession(deps.api);
      // Cancelled (dialog closed) while the session was being made: let it go on the server.
      if (store.getState().status !== "creating") {
        void deleteAuthSession(session, deps.api);
        return;
      }
      store.getState().setSession(session);
      store.getState().setStatus("waiting");
      await open(session.loginUrl);
    } catch (error) {
      store.getState().setStatus("error");
      store.getState().setError(messageOf(error) || START_FAILED);
      return;
    }
    void runPoll();
  }

  async function startOver() {
    cancelPoll();
    const { session } = store.getState();
    if (session) {
      void deleteAuthSession(session, deps.api);
      store.getState().setSession(null);
    }
    store.getState().setStatus("signed_out");
    store.getState().setError(null);
    await start();
  }

  /** The dialog closed before the user was signed in. */
  function cancel() {
    cancelPoll();
    const { session, status } = store.getState();
    if (status === "ready") {
      store.getState().setError(null);
      return;
    }
    if (session) void deleteAuthSession(session, deps.api);
    store.getState().reset();
  }

  async function signOut() {
    cancelPoll();
    const { session } = store.getState();
    store.getState().setStatus("signed_out");
    if (session) await deleteAuthSession(session, deps.api);
    store.getState().reset();
    deps.toastSuccess?.("Signed out of Keldora");
  }

  return { start, startOver, cancel, signOut, reopenLogin: open };
}

export type AuthFlow = ReturnType<typeof createAuthFlow>;
