// Web mode: the real keldora serving on 127.0.0.1, the page in Debian's Chromium (playwright-core
// from ui/node_modules), and raw sockets for what a browser cannot send (a foreign Host).
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { chmod, writeFile, mkdir } from "node:fs/promises";
import http from "node:http";
import net from "node:net";
import { join } from "node:path";
import {
  artifactsDir,
  exitWithin,
  frame,
  launchChromium,
  rawPage,
  rawRequest,
  readMessages,
  residentMiB,
  sleep,
  startKeldora,
  tempDir,
  until,
  writeScript,
} from "./support.mjs";

async function serve(t, { env = {}, unsetDisplay = false, args = ["--serve", "--no-open"] } = {}) {
  const dir = await tempDir(t);
  const keldora = startKeldora(t, [...args, "--data-dir", join(dir, "data")], {
    env: { KELDORA_TEST_HOOKS: "1", ...env },
    unsetDisplay,
  });
  const line = await keldora.waitFor(/^Keldora is running at http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/);
  const url = new URL(line.slice("Keldora is running at ".length));
  return { keldora, url, port: Number(url.port), token: url.searchParams.get("token") };
}

async function invokeRaw(port, token, cmd, args) {
  const { status, socket, rest } = await rawRequest(port, {
    path: `/__keldora/socket?token=${token}`,
    host: `127.0.0.1:${port}`,
    origin: `http://127.0.0.1:${port}`,
  });
  assert.equal(status, 101, "our own page's upgrade is accepted");
  socket.write(frame(JSON.stringify({ kind: "invoke", id: 1, cmd, args })));
  const messages = await readMessages(socket, rest, (all) => all.some((m) => m.kind === "reply"));
  socket.destroy();
  return messages.find((m) => m.kind === "reply");
}

test("the page loads in Chromium, calls commands and every open page receives events", async (t) => {
  const { keldora, url } = await serve(t);
  const context = await launchChromium(t);
  const pages = [await context.newPage(), await context.newPage()];
  for (const page of pages) {
    await page.goto(url.href);
    await page.waitForFunction(() => window.__KELDORA_BRIDGE__, null, { timeout: 20_000 });
    await page.evaluate(() => {
      window.__seen = [];
      window.__KELDORA_BRIDGE__.listen("service-log", (payload) => window.__seen.push(payload.seq));
    });
  }
  await pages[0].waitForFunction(() => document.body.innerText.trim().length > 0);
  await mkdir(artifactsDir(), { recursive: true });
  await pages[0].screenshot({ path: join(artifactsDir(), "web-page.png") });

  const result = await pages[0].evaluate(async () => {
    const bridge = window.__KELDORA_BRIDGE__;
    const options = await bridge.invoke("get_project_options");
    let unknown = null;
    try {
      await bridge.invoke("no_such_command");
    } catch (error) {
      unknown = error;
    }
    let argumentError = null;
    try {
      await bridge.invoke("get_project", {});
    } catch (error) {
      argumentError = error;
    }
    // call() rejects with an Error carrying the reply's code, for a page that acts on it.
    const coded = await bridge.call("no_such_command").catch((error) => [
      error instanceof Error,
      error.message,
      error.code,
    ]);
    await bridge.invoke("shell:test_emit", {
      name: "service-log",
      payload: { projectId: "p", serviceId: "s", stream: "stdout", line: "x" },
      count: 3000,
    });
    return { options, unknown, argumentError, coded };
  });
  assert.ok(result.options.length >= 1 && result.options[0].project.id, "get_project_options");
  assert.equal(result.unknown, "command no_such_command not found");
  assert.match(result.argumentError, /^invalid args `projectId` for command `get_project`/);
  assert.deepEqual(result.coded, [true, "command no_such_command not found", "unknown-command"]);

  for (const page of pages) {
    await page.waitForFunction(() => window.__seen.length >= 3000, null, { timeout: 20_000 });
    const seen = await page.evaluate(() => window.__seen);
    assert.equal(seen.length, 3000);
    assert.ok(
      seen.every((seq, i) => seq === i),
      "events reach each page in emission order",
    );
  }

  keldora.child.kill("SIGTERM");
  assert.equal((await exitWithin(keldora, 30_000)).code, 0);
});

test("upgrades without our token, origin or host are refused with 403 and run nothing", async (t) => {
  const { keldora, port, token } = await serve(t);
  const host = `127.0.0.1:${port}`;
  const origin = `http://127.0.0.1:${port}`;
  const cases = [
    { what: "no token", path: "/__keldora/socket", host, origin },
    { what: "wrong token", path: `/__keldora/socket?token=${"0".repeat(32)}`, host, origin },
    { what: "foreign origin", path: `/__keldora/socket?token=${token}`, host, origin: "https://evil.example" },
    { what: "no origin", path: `/__keldora/socket?token=${token}`, host },
    { what: "other host", path: `/__keldora/socket?token=${token}`, host: `evil.example:${port}`, origin },
    // Soup routes by prefix: a path under the socket's must not slip past the checks.
    { what: "longer path", path: `/__keldora/socketx?token=${"0".repeat(32)}`, host, origin },
    { what: "upgrade elsewhere", path: `/?token=${token}`, host, origin },
  ];
  for (const c of cases) {
    const { status, socket } = await rawRequest(port, c);
    assert.equal(status, 403, c.what);
    // Talk as if the upgrade had worked: none of it may reach the core.
    socket.write(
      frame(JSON.stringify({ kind: "invoke", id: 1, cmd: "create_project", args: { payload: { name: `intruder ${c.what}` } } })),
    );
    await new Promise((r) => setTimeout(r, 200));
    socket.destroy();
  }
  // A rebound DNS name cannot read the page either.
  const page = await rawRequest(port, { path: "/", host: `evil.example:${port}`, upgrade: false });
  assert.equal(page.status, 403);
  page.socket.destroy();

  const reply = await invokeRaw(port, token, "get_project_options", {});
  assert.equal(reply.ok, true);
  const names = reply.value.map((option) => option.project.name);
  assert.ok(!names.some((name) => name.startsWith("intruder")), `no intruder project in ${names}`);

  keldora.child.kill("SIGTERM");
  assert.equal((await exitWithin(keldora, 30_000)).code, 0);
});

test("the browser is opened with a one-time address, never the token, that opens the page once", async (t) => {
  // The desktop's own way to the default browser, pointed at a program that records its arguments
  // (another user could read them in /proc).
  const dir = await tempDir(t);
  const recorded = join(dir, "argv");
  const recorder = await writeScript(dir, "record-browser", `#!/bin/sh\nprintf '%s\\n' "$@" > '${recorded}'\n`);
  await chmod(recorder, 0o755);
  await mkdir(join(dir, "xdg-data", "applications"), { recursive: true });
  await mkdir(join(dir, "xdg-config"), { recursive: true });
  await writeFile(
    join(dir, "xdg-data", "applications", "keldora-test-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Recorder\nExec=${recorder} %u\nMimeType=x-scheme-handler/http;\n`,
  );
  await writeFile(
    join(dir, "xdg-config", "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=keldora-test-browser.desktop\n",
  );
  const { keldora, port, token } = await serve(t, {
    args: ["--serve"],
    env: {
      XDG_DATA_HOME: join(dir, "xdg-data"),
      XDG_DATA_DIRS: join(dir, "xdg-data"),
      XDG_CONFIG_HOME: join(dir, "xdg-config"),
      XDG_CONFIG_DIRS: join(dir, "xdg-config"),
      DBUS_SESSION_BUS_ADDRESS: "disabled:",
    },
  });
  await until("the browser to be started", () => existsSync(recorded) && readFileSync(recorded, "utf8").endsWith("\n"));
  const argv = readFileSync(recorded, "utf8");
  assert.ok(!argv.includes(token), `no token in the browser's arguments: ${argv}`);
  const opened = argv.trim();
  assert.match(opened, new RegExp(`^http://127\\.0\\.0\\.1:${port}/__keldora/open\\?nonce=[0-9a-f]{32}$`));

  const get = (url) =>
    new Promise((resolve, reject) => {
      http.get(url, (response) => {
        response.resume();
        resolve({ status: response.statusCode, location: response.headers.location });
      }).on("error", reject);
    });
  const first = await get(opened);
  assert.equal(first.status, 303);
  const page = new URL(first.location, opened);
  assert.equal(page.origin, `http://127.0.0.1:${port}`);
  assert.equal(page.pathname, "/");
  assert.equal(page.searchParams.get("token"), token);
  assert.equal((await get(opened)).status, 403, "the address works once");

  keldora.child.kill("SIGTERM");
  assert.equal((await exitWithin(keldora, 30_000)).code, 0);
});

test("without a display keldora says so and serves web mode", async (t) => {
  const { keldora, port, token } = await serve(t, { args: [], unsetDisplay: true });
  assert.match(keldora.stderr, /no display/);
  const reply = await invokeRaw(port, token, "shell:version", {});
  assert.deepEqual(reply, { kind: "reply", id: 1, ok: true, value: "0.1.0" });
  keldora.child.kill("SIGINT");
  assert.equal((await exitWithin(keldora, 30_000)).code, 0);
});

test("an unusable data directory ends web mode's start-up with the error on stderr", async (t) => {
  const dir = await tempDir(t);
  const file = join(dir, "a-file");
  await writeFile(file, "");
  const keldora = startKeldora(t, ["--serve", "--no-open", "--data-dir", join(file, "data")]);
  const { code, stderr } = await exitWithin(keldora, 30_000);
  assert.notEqual(code, 0);
  assert.match(stderr, /^keldora: fatal: \S/m);
  assert.ok(!keldora.lines.some((line) => line.startsWith("Keldora is running")), "nothing served");
});

test("a page that stops reading keeps Keldora small, and Stop is answered once it reads again", async (t) => {
  const { keldora, port, token } = await serve(t);
  const page = await rawPage(port, token);
  let lines = 0;
  const markers = [];
  page.onEvent = (message) => {
    if (message.name !== "service-log") return;
    lines += 1;
    if (/lines skipped$/.test(message.payload.line)) markers.push(message.payload);
  };
  const option = (await page.invoke("create_project", { payload: { name: "Flood" } })).value;
  const projectId = option.project.id;
  const service = await page.invoke("create_service", {
    payload: { projectId, name: "flood", commands: ["yes"] },
  });
  assert.equal(service.ok, true, JSON.stringify(service));
  const serviceId = service.value.id;
  const started = await page.invoke("start_service", { projectId, serviceId });
  assert.equal(started.ok, true, JSON.stringify(started));
  await until("the first lines", () => lines > 0);

  // A frozen tab: nothing read, nothing acknowledged, while `yes` prints as fast as it can.
  page.pause();
  let peak = 0;
  for (let i = 0; i < 20; i += 1) {
    await sleep(500);
    peak = Math.max(peak, residentMiB(keldora.child.pid));
  }
  assert.ok(peak < 300, `resident set reached ${peak.toFixed(0)} MiB`);

  page.resume();
  const asked = Date.now();
  const stopped = await page.invoke("stop_service", { projectId, serviceId });
  const answeredMs = Date.now() - asked;
  assert.equal(stopped.ok, true, JSON.stringify(stopped));
  assert.ok(answeredMs < 5000, `stop_service answered after ${answeredMs} ms`);
  // What the page missed is summed up, once per cut, with the service's own fields.
  await until("a skipped-lines note", () => markers.length > 0);
  assert.match(markers[0].line, /^\u2026 \d+ lines skipped$/);
  assert.equal(markers[0].serviceId, serviceId);
  assert.equal(markers[0].projectId, projectId);

  page.close();
  keldora.child.kill("SIGTERM");
  assert.equal((await exitWithin(keldora, 30_000)).code, 0);
});

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

test("web mode keeps one port across runs, falls back when it is taken, and --port insists", async (t) => {
  const preferred = await freePort();
  const env = { KELDORA_WEB_DEFAULT_PORT: String(preferred) };
  const first = await serve(t, { env });
  assert.equal(first.port, preferred, "the default port when it is free");

  const second = await serve(t, { env });
  assert.notEqual(second.port, preferred, "another port while the default is taken");
  assert.match(second.keldora.stderr, new RegExp(`port ${preferred} is in use`));
  assert.equal((await invokeRaw(second.port, second.token, "shell:version", {})).value, "0.1.0");

  const dir = await tempDir(t);
  const insisting = startKeldora(
    t,
    ["--serve", "--no-open", "--port", String(preferred), "--data-dir", join(dir, "data")],
    { env: { KELDORA_TEST_HOOKS: "1", ...env } },
  );
  const { code, stderr } = await exitWithin(insisting, 30_000);
  assert.notEqual(code, 0);
  assert.match(stderr, new RegExp(`^keldora: fatal: cannot listen on 127\\.0\\.0\\.1:${preferred}: .*in use`, "m"));

  for (const { keldora } of [first, second]) {
    keldora.child.kill("SIGTERM");
    assert.equal((await exitWithin(keldora, 30_000)).code, 0);
  }
});

test("the page hears when the bridge reconnects, drops, or is refused by a later run", async (t) => {
  const port = await freePort();
  const dir = await tempDir(t);
  const args = ["--serve", "--no-open", "--port", String(port), "--data-dir", join(dir, "data")];
  const start = async () => {
    const keldora = startKeldora(t, args, { env: { KELDORA_TEST_HOOKS: "1" } });
    const line = await keldora.waitFor(/^Keldora is running at /);
    return { keldora, url: line.slice("Keldora is running at ".length) };
  };
  const first = await start();
  const context = await launchChromium(t);
  const page = await context.newPage();
  await page.goto(first.url);
  await page.waitForFunction(() => window.__KELDORA_BRIDGE__?.connectionState === "connected", null, {
    timeout: 20_000,
  });
  await page.evaluate(() => {
    window.__connection = [];
    window.__KELDORA_BRIDGE__.listen("bridge-connection", (payload) => window.__connection.push(payload));
  });
  const heard = () => page.evaluate(() => window.__connection);
  const failure = (args, cmd = "shell:version") =>
    page.evaluate(
      ([cmd, args]) => window.__KELDORA_BRIDGE__.invoke(cmd, args).then(() => null, (error) => String(error)),
      [cmd, args],
    );

  // The server drops the socket, as a network failure would; the page comes back.
  const dropped = await failure({}, "shell:test_drop_connection");
  assert.match(dropped, /connection was lost/);
  await page.waitForFunction(() => window.__connection.some((c) => c.state === "connected"), null, {
    timeout: 20_000,
  });
  assert.deepEqual(await heard(), [
    { state: "disconnected", reconnected: false },
    { state: "connected", reconnected: true },
  ]);
  assert.equal(await page.evaluate(() => window.__KELDORA_BRIDGE__.invoke("shell:version")), "0.1.0");

  first.keldora.child.kill("SIGTERM");
  await exitWithin(first.keldora, 30_000);
  await page.waitForFunction(() => window.__connection.length === 3, null, { timeout: 20_000 });
  assert.deepEqual((await heard())[2], { state: "disconnected", reconnected: false });
  assert.match(await failure({}), /^not connected to Keldora/);

  // The same address, a new run: its token is not this tab's.
  const second = await start();
  await page.waitForFunction(() => window.__KELDORA_BRIDGE__.connectionState === "refused", null, {
    timeout: 20_000,
  });
  assert.deepEqual((await heard()).slice(3), [{ state: "refused", reconnected: false }]);
  assert.match(await failure({}), /earlier run of Keldora/);

  second.keldora.child.kill("SIGTERM");
  assert.equal((await exitWithin(second.keldora, 30_000)).code, 0);
});
