// Small stand-ins for the page's own web services, on 127.0.0.1 at a free port each: the
// version manifest and the sign-in API. Every request is recorded; answers are set by the test.
import { createServer } from "node:http";

function listen(handler) {
  const requests = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      const request = {
        method: req.method,
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        headers: req.headers,
        body,
        at: Date.now(),
      };
      // The page is on another origin: answer the browser's preflight and allow the reply.
      res.setHeader("Access-Control-Allow-Origin", req.headers.origin ?? "*");
      res.setHeader(
        "Access-Control-Allow-Methods",
        "GET, POST, DELETE, OPTIONS",
      );
      res.setHeader(
        "Access-Control-Allow-Headers",
        "Accept, Content-Type, X-Session-Code",
      );
      if (req.method === "OPTIONS") {
        res.writeHead(204).end();
        return;
      }
      requests.push(request);
      const answer = handler(request) ?? {
        status: 404,
        body: { detail: "Not found" },
      };
      res.writeHead(answer.status ?? 200, answer.statusText, {
        "content-type": "application/json",
      });
      res.end(
        typeof answer.body === "string"
          ? answer.body
          : JSON.stringify(answer.body),
      );
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({
        origin: `http://127.0.0.1:${port}`,
        requests,
        close: () =>
          new Promise((done) => {
            server.closeAllConnections?.();
            server.close(done);
          }),
      });
    }),
  );
}

/** Serves `manifest` (changeable through the returned object) at /releases/version.json. */
export async function startManifestServer(manifest) {
  const state = { manifest };
  const server = await listen((request) =>
    request.method === "GET" && request.path === "/releases/version.json"
      ? { body: state.manifest }
      : undefined,
  );
  return {
    ...server,
    url: `${server.origin}/releases/version.json`,
    set manifest(value) {
      state.manifest = value;
    },
    get manifestRequests() {
      return server.requests.filter((r) => r.path === "/releases/version.json");
    },
  };
}

/**
 * The sign-in API. Each created session answers its status requests from `script` (a list of
 * answers, the last repeated), set per test with `next({ create, statuses })`.
 */
export async function startAuthApi() {
  let plan = { create: undefined, statuses: [{ body: { status: "pending" } }] };
  let counter = 0;
  const sessions = new Map();
  const server = await listen((request) => {
    if (request.method === "POST" && request.path === "/v1/sessions") {
      if (plan.create) return plan.create;
      counter += 1;
      const id = `session-${counter}`;
      const code = `CODE-${counter}`;
      sessions.set(id, { code, statuses: [...plan.statuses] });
      return {
        status: 201,
        body: {
          session_id: id,
          code,
          login_url: `${server.origin}/login?session=${id}`,
          expires_at: new Date(Date.now() + 10 * 60_000).toISOString(),
          ...(plan.pollAfterMs ? { poll_after_ms: plan.pollAfterMs } : {}),
        },
      };
    }
    const match = /^\/v1\/sessions\/([^/]+)$/.exec(request.path);
    const session = match && sessions.get(decodeURIComponent(match[1]));
    if (!session) return undefined;
    if (
      request.query.code !== session.code ||
      request.headers["x-session-code"] !== session.code
    ) {
      return { status: 403, body: { detail: "Wrong session code" } };
    }
    if (request.method === "DELETE") return { status: 204, body: "" };
    return session.statuses.length > 1
      ? session.statuses.shift()
      : session.statuses[0];
  });
  return {
    ...server,
    /** What the next created session does. */
    next(next) {
      plan = { statuses: [{ body: { status: "pending" } }], ...next };
    },
    requestsFor(method, pathPrefix) {
      return server.requests.filter(
        (r) => r.method === method && r.path.startsWith(pathPrefix),
      );
    },
  };
}
