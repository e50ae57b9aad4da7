// The sign-in web API: a short-lived session the browser side confirms, polled until it is
// ready. Tokens stay in memory: nothing here logs, stores or puts them in an error text.

import { buildConfig } from "@/client/config";
import type { AuthProfile, AuthSession, AuthTokens } from "@/state/auth-store";

export const DEFAULT_POLL_MS = 1500;
export const EXPIRED_MESSAGE = "Session expired—start over to authenticate.";

export interface AuthApiOptions {
  apiUrl?: string;
  loginUrl?: string;
  fetch?: typeof fetch;
}

interface SessionStatusResponse {
  status: string;
  poll_after_ms?: number;
  tokens?: {
    access_token: string;
    refresh_token: string;
    expires_at: string;
    token_type?: string;
  };
  profile?: {
    id: string;
    email: string;
    name: string;
    avatar_url: string;
    provider: string;
  };
}

export interface AuthResult {
  profile: AuthProfile;
  tokens: AuthTokens;
}

function resolve(options: AuthApiOptions) {
  return {
    apiUrl: (options.apiUrl ?? buildConfig.apiUrl).replace(/\/$/, ""),
    loginUrl: options.loginUrl ?? buildConfig.loginUrl,
    fetch: options.fetch ?? ((...args: Parameters<typeof fetch>) => fetch(...args)),
  };
}

const JSON_HEADERS = { Accept: "application/json", "Content-Type": "application/json" };

async function failure(response: Response): Promise<Error> {
  let detail: unknown;
  try {
    detail = ((await response.json()) as { detail?: unknown } | null)?.detail;
  } catch {
    detail = undefined;
  }
  if (typeof detail === "string" && detail !== "") return new Error(detail);
  return new Error(response.statusText || "Request failed");
}

function sessionAddress(apiUrl: string, session: AuthSession): string {
  const url = new URL(`${apiUrl}/v1/sessions/${encodeURIComponent(session.id)}`);
  url.searchParams.set("code", session.code);
  return url.toString();
}

function positive(value: unknown): number | undefined {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : undefined;
}

export async function createAuthSession(options: AuthApiOptions = {}): Promise<AuthSession> {
  const { apiUrl, loginUrl, fetch: doFetch } = resolve(options);
  const response = await doFetch(`${apiUrl}/v1/sessions`, {
    method: "POST",
    headers: JSON_HEADERS,
    body: JSON.stringify(loginUrl ? { return_to: loginUrl } : {}),
  });
  if (!response.ok) throw await failure(response);
  const body = (await response.json()) as Record<string, unknown>;
  return {
    id: String(body.session_id ?? ""),
    code: String(body.code ?? ""),
    loginUrl: String(body.login_url ?? ""),
    expiresAt: String(body.expires_at ?? ""),
    pollAfterMs: positive(body.poll_after_ms) ?? DEFAULT_POLL_MS,
  };
}

export async function fetchAuthSession(
  session: AuthSession,
  options: AuthApiOptions & { signal?: AbortSignal } = {},
): Promise<SessionStatusResponse> {
  const { apiUrl, fetch: doFetch } = resolve(options);
  const response = await doFetch(sessionAddress(apiUrl, session), {
    method: "GET",
    headers: { ...JSON_HEADERS, "X-Session-Code": session.code },
    signal: options.signal,
  });
  if (!response.ok) throw await failure(response);
  return (await response.json()) as SessionStatusResponse;
}

/** Best effort: a failure is only a warning. */
export async function deleteAuthSession(
  session: AuthSession,
  options: AuthApiOptions = {},
): Promise<void> {
  const { apiUrl, fetch: doFetch } = resolve(options);
  try {
    const response = await doFetch(sessionAddress(apiUrl, session), {
      method: "DELETE",
      headers: { "X-Session-Code": session.code },
    });
    if (!response.ok) throw new Error(String(response.status));
  } catch {
    console.warn("[Keldora][Auth] Failed to delete session");
  }
}

export class CancelledError extends Error {
  constructor() {
    super("Cancelled");
    this.name = "CancelledError";
  }
}

export function isCancellation(error: unknown): boolean {
  return error instanceof CancelledError || (error instanceof Error && error.name === "AbortError");
}

function wait(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolveWait, reject) => {
    if (signal.aborted) {
      reject(new CancelledError());
      return;
    }
    const timer = setTimeout(() => {
      signal.removeEventListener("abort", onAbort);
      resolveWait();
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      reject(new CancelledError());
    };
    signal.addEventListener("abort", onAbort, { once: true });
  });
}

function toResult(response: SessionStatusResponse): AuthResult | null {
  const { tokens, profile } = response;
  if (!tokens || !profile) return null;
  return {
    profile: {
      id: String(profile.id ?? ""),
      email: String(profile.email ?? ""),
      name: String(profile.name ?? ""),
      avatarUrl: String(profile.avatar_url ?? ""),
      provider: String(profile.provider ?? ""),
    },
    tokens: {
      accessToken: String(tokens.access_token ?? ""),
      refreshToken: String(tokens.refresh_token ?? ""),
      expiresAt: String(tokens.expires_at ?? ""),
      tokenType: typeof tokens.token_type === "string" ? tokens.token_type : "bearer",
    },
  };
}

/**
 * Polls until the browser side confirms. A status request that fails ends the loop with its
 * error (no retry); cancelling the signal ends it with a CancelledError, also mid-wait.
 */
export async function pollAuthSession(
  session: AuthSession,
  signal: AbortSignal,
  options: AuthApiOptions = {},
): Promise<AuthResult> {
  let interval = positive(session.pollAfterMs) ?? DEFAULT_POLL_MS;
  while (!signal.aborted) {
    const response = await fetchAuthSession(session, { ...options, signal });
    if (signal.aborted) break;
    if (response.status === "ready") {
      const result = toResult(response);
      if (result) return result;
    } else if (response.status === "expired") {
      throw new Error(EXPIRED_MESSAGE);
    }
    interval = positive(response.poll_after_ms) ?? interval;
    await wait(interval, signal);
  }
  throw new CancelledError();
}

/**
 * The login page in the system browser (the shell's opener), or a new browser window without
 * the desktop runtime. Only web addresses are opened.
 */
export async function openInBrowser(
  url: string,
  deps: {
    isDesktopRuntime: boolean;
    loadShell?: () => Promise<{ openUrl(url: string): Promise<void> }>;
  },
): Promise<void> {
  try {
    const { protocol } = new URL(url);
    if (protocol !== "http:" && protocol !== "https:") throw new Error("not a web address");
    if (deps.isDesktopRuntime) {
      const shell = await (deps.loadShell ?? (() => import("@/client/shell")))();
      await shell.openUrl(url);
    } else {
      window.open(url, "_blank", "noopener,noreferrer");
    }
  } catch {
    console.error("[Keldora][Auth] Failed to open browser");
  }
}
