import { afterEach, describe, expect, it, vi } from "vitest";
import type { AuthSession } from "@/state/auth-store";
import {
  CancelledError,
  EXPIRED_MESSAGE,
  createAuthSession,
  deleteAuthSession,
  fetchAuthSession,
  pollAuthSession,
} from "./api";

const API = "http://api.example:8000/";

const session: AuthSession = {
  id: "s 1",
  code: "ABCD-1234",
  loginUrl: "http://login.example/login?s=1",
  expiresAt: "2030-01-01T10:00:00Z",
  pollAfterMs: 1500,
};

const READY = {
  status: "ready",
  tokens: {
    access_token: "at-secret",
    refresh_token: "rt-secret",
    expires_at: "2030-01-01T11:00:00Z",
  },
  profile: { id: "u1", email: "ada@example.com", name: "Ada", avatar_url: "", provider: "github" },
};

/** A fetch that answers from a queue and records what was asked. */
function api(...answers: Array<{ status?: number; statusText?: string; body: unknown }>) {
  const calls: Array<{ url: string; init: RequestInit }> = [];
  const fetchImpl = vi.fn(async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    const answer = answers.length > 1 ? answers.shift()! : answers[0]!;
    return new Response(JSON.stringify(answer.body), {
      status: answer.status ?? 200,
      statusText: answer.statusText,
    });
  });
  return { fetch: fetchImpl as unknown as typeof fetch, calls };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("the API calls", () => {
  it("creates a session with the login page as return address, 1500 ms by default", async () => {
    const { fetch, calls } = api({
      body: {
        session_id: "s1",
        code: "C",
        login_url: "http://l",
        expires_at: "2030-01-01T00:00:00Z",
      },
    });
    const created = await createAuthSession({
      apiUrl: API,
      loginUrl: "http://login.example/login",
      fetch,
    });
    expect(created).toEqual({
      id: "s1",
      code: "C",
      loginUrl: "http://l",
      expiresAt: "2030-01-01T00:00:00Z",
      pollAfterMs: 1500,
    });
    expect(calls[0]!.url).toBe("http://api.example:8000/v1/sessions");
    expect(calls[0]!.init).toMatchObject({
      method: "POST",
      body: JSON.stringify({ return_to: "http://login.example/login" }),
      headers: { Accept: "application/json", "Content-Type": "application/json" },
    });
    await createAuthSession({ apiUrl: API, loginUrl: "", fetch });
    expect(calls[1]!.init.body).toBe("{}");
  });

  it("sends the session code as query parameter and header, for status and delete", async () => {
    const { fetch, calls } = api({ body: { status: "pending" } });
    await fetchAuthSession(session, { apiUrl: API, fetch });
    await deleteAuthSession(session, { apiUrl: API, fetch });
    for (const [call, method] of [
      [calls[0]!, "GET"],
      [calls[1]!, "DELETE"],
    ] as const) {
      expect(call.url).toBe("http://api.example:8000/v1/sessions/s%201?code=ABCD-1234");
      expect(call.init.method).toBe(method);
      expect(call.init.headers).toMatchObject({ "X-Session-Code": "ABCD-1234" });
    }
  });

  it.each([
    [
      "the detail text",
      { status: 400, statusText: "Bad Request", body: { detail: "Unknown client" } },
      "Unknown client",
    ],
    [
      "the status text without a detail",
      { status: 502, statusText: "Bad Gateway", body: {} },
      "Bad Gateway",
    ],
    ["a fixed text without either", { status: 500, body: "oops" }, "Request failed"],
  ])("a failed request says %s", async (_case, answer, message) => {
    const { fetch } = api(answer);
    await expect(createAuthSession({ apiUrl: API, fetch })).rejects.toThrow(message);
    await expect(fetchAuthSession(session, { apiUrl: API, fetch })).rejects.toThrow(message);
  });

  it("a failed delete is only a warning", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { fetch } = api({ status: 500, body: {} });
    await expect(deleteAuthSession(session, { apiUrl: API, fetch })).resolves.toBeUndefined();
    expect(warn).toHaveBeenCalledWith("[Keldora][Auth] Failed to delete session");
  });
});

describe("pollAuthSession", () => {
  it("waits the server's poll_after_ms from then on, and keeps polling a ready without tokens", async () => {
    vi.useFakeTimers();
    const { fetch, calls } = api(
      { body: { status: "pending", poll_after_ms: 5000 } },
      { body: { status: "ready", profile: READY.profile } },
      { body: READY },
    );
    const done = pollAuthSession(session, new AbortController().signal, { apiUrl: API, fetch });
    await vi.advanceTimersByTimeAsync(4999);
    expect(calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(4999);
    expect(calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    await expect(done).resolves.toEqual({
      profile: {
        id: "u1",
        email: "ada@example.com",
        name: "Ada",
        avatarUrl: "",
        provider: "github",
      },
      tokens: {
        accessToken: "at-secret",
        refreshToken: "rt-secret",
        expiresAt: "2030-01-01T11:00:00Z",
        tokenType: "bearer",
      },
    });
  });

  it("ends with the expiry text, or with a failed request's error, without retrying", async () => {
    const expired = api({ body: { status: "expired" } });
    await expect(
      pollAuthSession({ ...session, pollAfterMs: 1 }, new AbortController().signal, {
        apiUrl: API,
        fetch: expired.fetch,
      }),
    ).rejects.toThrow(EXPIRED_MESSAGE);

    const failing = api(
      { body: { status: "pending" } },
      { status: 400, body: { detail: "bad code" } },
    );
    await expect(
      pollAuthSession({ ...session, pollAfterMs: 1 }, new AbortController().signal, {
        apiUrl: API,
        fetch: failing.fetch,
      }),
    ).rejects.toThrow("bad code");
    expect(failing.calls).toHaveLength(2);
  });

  it("a cancellation during the wait ends the loop at once, with nothing more asked", async () => {
    vi.useFakeTimers();
    const { fetch, calls } = api({ body: { status: "pending" } });
    const controller = new AbortController();
    const done = pollAuthSession(session, controller.signal, { apiUrl: API, fetch });
    const outcome = expect(done).rejects.toBeInstanceOf(CancelledError);
    await vi.advanceTimersByTimeAsync(100);
    controller.abort();
    await outcome;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls).toHaveLength(1);
  });
});
