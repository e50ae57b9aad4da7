import { afterEach, describe, expect, it, vi } from "vitest";
import { useAuthStore } from "@/state/auth-store";
import { createAuthFlow } from "./auth-flow";

const CREATED = {
  session_id: "s1",
  code: "C1",
  login_url: "https://login.example/s1",
  expires_at: "2030-01-01T00:00:00Z",
  poll_after_ms: 10,
};

afterEach(() => useAuthStore.getState().reset());

/** A fake API whose session creation waits for the test to let it answer. */
function slowApi() {
  const calls: Array<{ method: string; url: string }> = [];
  let answerCreate!: () => void;
  const created = new Promise<void>((resolve) => (answerCreate = resolve));
  const fetchImpl = vi.fn(async (url: string, init: RequestInit) => {
    calls.push({ method: init.method ?? "GET", url });
    if (init.method === "POST") await created;
    const body = init.method === "POST" ? CREATED : { status: "pending" };
    return new Response(JSON.stringify(body), { status: 200 });
  }) as unknown as typeof fetch;
  return { fetch: fetchImpl, calls, answerCreate };
}

describe("the sign-in flow", () => {
  it("lets go of a session that arrives after the dialog was closed", async () => {
    const api = slowApi();
    const openInBrowser = vi.fn(async () => {});
    const flow = createAuthFlow({
      api: { apiUrl: "http://api.example", fetch: api.fetch },
      openInBrowser,
    });
    const started = flow.start();
    expect(useAuthStore.getState().status).toBe("creating");
    flow.cancel();
    api.answerCreate();
    await started;
    await vi.waitFor(() => expect(api.calls.map((c) => c.method)).toEqual(["POST", "DELETE"]));
    expect(openInBrowser).not.toHaveBeenCalled();
    expect(useAuthStore.getState()).toMatchObject({ status: "signed_out", session: null });
  });

  it("a poll cancelled by Start over leaves the store as Start over set it", async () => {
    const api = slowApi();
    api.answerCreate();
    const flow = createAuthFlow({
      api: { apiUrl: "http://api.example", fetch: api.fetch },
      openInBrowser: async () => {},
    });
    await flow.start();
    expect(useAuthStore.getState().status).toBe("waiting");
    await flow.startOver();
    expect(useAuthStore.getState()).toMatchObject({ status: "waiting", error: null });
    expect(api.calls.filter((c) => c.method === "DELETE")).toHaveLength(1);
    flow.cancel();
    expect(useAuthStore.getState()).toMatchObject({ status: "signed_out", session: null });
  });
});
