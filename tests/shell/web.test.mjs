// Web mode: the real keldora serving on 127.0.0.1, the page in Debian's Chromium (playwright-core
// from ui/node_modules), and raw sockets for what a browser cannot send (a foreign Host).
import { test } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { writeFile, mkdir } from "node:fs/promises";
import net from "node:net";
import { join } from "node:path";
import { artifactsDir, exitWithin, launchChromium, startKeldora, tempDir } from "./support.mjs";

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

// One HTTP request written by hand, so any Host and Origin can be sent. Resolves with the status
// and the still-open socket (with whatever followed the response head).
function rawRequest(port, { path, host, origin, upgrade = true }) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, "127.0.0.1");
    const head = [
      `GET ${path} HTTP/1.1`,
      `Host: ${host}`,
      ...(upgrade
        ? [
            "Upgrade: websocket",
            "Connection: Upgrade",
            `Sec-WebSocket-Key: ${randomBytes(16).toString("base64")}`,
            "Sec-WebSocket-Version: 13",
          ]
        : []),
      ...(origin ? [`Origin: ${origin}`] : []),
      "",
      "",
    ].join("\r\n");
    let received = Buffer.alloc(0);
    const onData = (chunk) => {
      received = Buffer.concat([received, chunk]);
      const end = received.indexOf("\r\n\r\n");
      if (end < 0) return;
      socket.off("data", onData);
      const status = Number(received.toString("latin1").split(" ")[1]);
      resolve({ status, socket, rest: received.subarray(end + 4) });
    };
    socket.on("data", onData);
    socket.on("error", reject);
    socket.write(head);
  });
}

// A masked client text frame.
function frame(text) {
  const payload = Buffer.from(text);
  const mask = randomBytes(4);
  const length =
    payload.length < 126
      ? Buffer.from([0x80 | payload.length])
      : Buffer.from([0x80 | 126, payload.length >> 8, payload.length & 0xff]);
  const masked = Buffer.from(payload.map((byte, i) => byte ^ mask[i % 4]));
  return Buffer.concat([Buffer.from([0x81]), length, mask, masked]);
}

// Reads server text frames (unmasked) until `done(messages)` holds.
function readMessages(socket, initial, done) {
  return new Promise((resolve) => {
    let buffer = initial;
    const messages = [];
    const parse = () => {
      while (buffer.length >= 2) {
        let length = buffer[1] & 0x7f;
        let offset = 2;
        if (length === 126) {
          if (buffer.length < 4) return;
          length = buffer.readUInt16BE(2);
          offset = 4;
        } else if (length === 127) {
          if (buffer.length < 10) return;
          length = Number(buffer.readBigUInt64BE(2));
          offset = 10;
        }
        if (buffer.length < offset + length) return;
        const opcode = buffer[0] & 0x0f;
        const text = buffer.subarray(offset, offset + length).toString("utf8");
        buffer = buffer.subarray(offset + length);
        if (opcode === 1) messages.push(...JSON.parse(text));
      }
    };
    const check = () => {
      parse();
      if (done(messages)) {
        socket.off("data", onData);
        resolve(messages);
      }
    };
    const onData = (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      check();
    };
    socket.on("data", onData);
    check();
  });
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
    await bridge.invoke("shell:test_emit", {
      name: "service-log",
      payload: { projectId: "p", serviceId: "s", stream: "stdout", line: "x" },
      count: 3000,
    });
    return { options, unknown, argumentError };
  });
  assert.ok(result.options.length >= 1 && result.options[0].project.id, "get_project_options");
  assert.equal(result.unknown, "command no_such_command not found");
  assert.match(result.argumentError, /^invalid args `projectId` for command `get_project`/);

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
