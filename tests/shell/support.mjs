// Helpers for the shell's end-to-end tests: start the real keldora binary, read what it prints,
// and stop it; Debian's Chromium through playwright-core from the page's node_modules.
import { spawn, execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import net from "node:net";
import { mkdtemp, mkdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const REPO_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

export const KELDORA = process.env.KELDORA_BIN ?? join(REPO_ROOT, "build", "keldora");

export function artifactsDir() {
  return process.env.KELDORA_TEST_ARTIFACTS ?? join(REPO_ROOT, "build", "test-artifacts", "shell");
}

// Cleanups run last registered first, as a stack unwinds: a directory is removed only after the
// keldora or browser that was started in it has gone (node's own after hooks run first come,
// first served, which removed a browser profile while the browser still wrote to it).
const cleanups = new WeakMap();
export function onCleanup(t, fn) {
  if (!cleanups.has(t)) {
    const stack = [];
    cleanups.set(t, stack);
    t.after(async () => {
      const errors = [];
      for (const cleanup of stack.reverse()) {
        try {
          await cleanup();
        } catch (error) {
          errors.push(error);
        }
      }
      if (errors.length > 0) throw errors[0];
    });
  }
  cleanups.get(t).push(fn);
}

export async function tempDir(t) {
  const dir = await mkdtemp(join(tmpdir(), "keldora-shell-"));
  onCleanup(t, () => rm(dir, { recursive: true, force: true, maxRetries: 5 }));
  return dir;
}

// A running keldora. Lines of standard output are kept; `waitFor` resolves with the first line
// matching a pattern; `exited` resolves with { code, signal, stderr }.
export function startKeldora(t, args, { env = {}, unsetDisplay = false, bin = KELDORA } = {}) {
  const childEnv = { ...process.env, GSETTINGS_BACKEND: "memory", SHELL: "/bin/bash", ...env };
  if (unsetDisplay) {
    delete childEnv.DISPLAY;
    delete childEnv.WAYLAND_DISPLAY;
  }
  const child = spawn(bin, args, { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
  const lines = [];
  const waiters = [];
  let stderr = "";
  let buffered = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    buffered += chunk;
    let newline;
    while ((newline = buffered.indexOf("\n")) >= 0) {
      const line = buffered.slice(0, newline);
      buffered = buffered.slice(newline + 1);
      lines.push(line);
      for (const waiter of [...waiters]) {
        if (waiter.pattern.test(line)) {
          waiters.splice(waiters.indexOf(waiter), 1);
          waiter.resolve(line);
        }
      }
    }
  });
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolveExit) => {
    child.on("exit", (code, signal) => resolveExit({ code, signal, stderr }));
  });
  exited.then(() => {
    for (const waiter of waiters.splice(0)) {
      waiter.reject(new Error(`keldora exited before printing ${waiter.pattern}\n${stderr}`));
    }
  });
  onCleanup(t, async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGKILL");
      await exited;
    }
  });

  return {
    child,
    lines,
    exited,
    get stderr() {
      return stderr;
    },
    waitFor(pattern, timeoutMs = 60_000) {
      const seen = lines.find((line) => pattern.test(line));
      if (seen) return Promise.resolve(seen);
      return new Promise((resolveWait, reject) => {
        const waiter = { pattern, resolve: resolveWait, reject };
        waiters.push(waiter);
        setTimeout(() => {
          const index = waiters.indexOf(waiter);
          if (index < 0) return;
          waiters.splice(index, 1);
          reject(new Error(`no line matching ${pattern} within ${timeoutMs} ms\n${stderr}`));
        }, timeoutMs).unref();
      });
    },
  };
}

// The JSON of the first "KELDORA_TEST_REPORT {...}" line (printed by shell:test_report).
export async function testReport(keldora, timeoutMs = 60_000) {
  const line = await keldora.waitFor(/^KELDORA_TEST_REPORT /, timeoutMs);
  return JSON.parse(line.slice("KELDORA_TEST_REPORT ".length));
}

// Resolves with the exit, failing the test when it takes longer than `timeoutMs`.
export async function exitWithin(keldora, timeoutMs) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`keldora still running after ${timeoutMs} ms`)), timeoutMs);
  });
  try {
    return await Promise.race([keldora.exited, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

export async function screenshotRoot(name) {
  const dir = artifactsDir();
  await mkdir(dir, { recursive: true });
  const file = join(dir, name);
  execFileSync("import", ["-window", "root", file]);
  return file;
}

// Distinct colours in an image: a blank or single-colour screen has one or two.
export function colourCount(file) {
  return Number(execFileSync("convert", [file, "-format", "%k", "info:"]).toString().trim());
}

export function processGroupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch (error) {
    return error.code === "EPERM";
  }
}

export function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === "EPERM";
  }
}

export async function writeScript(dir, name, source) {
  const file = join(dir, name);
  await writeFile(file, source);
  return file;
}

// playwright-core and the Chromium flags of the page's own browser tests.
export function chromium() {
  const require = createRequire(join(REPO_ROOT, "ui", "package.json"));
  return require("playwright-core").chromium;
}

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export async function launchChromium(t) {
  const profile = await tempDir(t);
  const context = await chromium().launchPersistentContext(profile, {
    executablePath: process.env.KELDORA_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1280, height: 800 },
  });
  onCleanup(t, () => context.close().catch(() => {}));
  return context;
}

// One HTTP request written by hand, so any Host and Origin can be sent. Resolves with the status
// and the still-open socket (with whatever followed the response head).
export function rawRequest(port, { path, host, origin, upgrade = true }) {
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
export function frame(text) {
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
export function readMessages(socket, initial, done) {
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

// The length of the next complete server frame in `buffer`: { opcode, text, size } or null.
function nextFrame(buffer) {
  if (buffer.length < 2) return null;
  let length = buffer[1] & 0x7f;
  let offset = 2;
  if (length === 126) {
    if (buffer.length < 4) return null;
    length = buffer.readUInt16BE(2);
    offset = 4;
  } else if (length === 127) {
    if (buffer.length < 10) return null;
    length = Number(buffer.readBigUInt64BE(2));
    offset = 10;
  }
  if (buffer.length < offset + length) return null;
  return {
    opcode: buffer[0] & 0x0f,
    text: buffer.subarray(offset, offset + length).toString("utf8"),
    size: offset + length,
  };
}

const ACK = JSON.stringify({ kind: "ack" });

// A page written by hand on one raw WebSocket: it invokes, hears events (`onEvent`) and
// acknowledges each transfer as the real bridge does, `ackDelayMs` after reading it (reading
// nothing meanwhile, like a page that is busy). `pause()` stops reading and acknowledging
// altogether, like a frozen tab.
export async function rawPage(port, token) {
  const { status, socket, rest } = await rawRequest(port, {
    path: `/__keldora/socket?token=${token}`,
    host: `127.0.0.1:${port}`,
    origin: `http://127.0.0.1:${port}`,
  });
  if (status !== 101) throw new Error(`the upgrade was refused with ${status}`);
  let buffer = rest;
  let nextId = 1;
  let busy = false;
  let paused = false;
  const pending = new Map();
  const page = {
    ackDelayMs: 0,
    onEvent: null,
    events: 0,
    batches: 0,
    invoke(cmd, args = {}) {
      const id = nextId++;
      socket.write(frame(JSON.stringify({ kind: "invoke", id, cmd, args })));
      return new Promise((resolve) => pending.set(id, resolve));
    },
    pause() {
      paused = true;
      socket.pause();
    },
    resume() {
      paused = false;
      socket.resume();
      pump();
    },
    close() {
      socket.destroy();
    },
  };
  function pump() {
    while (!busy && !paused) {
      const next = nextFrame(buffer);
      if (!next) return;
      buffer = buffer.subarray(next.size);
      if (next.opcode !== 1) continue;
      page.batches += 1;
      for (const message of JSON.parse(next.text)) {
        if (message.kind === "reply") {
          pending.get(message.id)?.(message);
          pending.delete(message.id);
        } else if (message.kind === "event") {
          page.events += 1;
          page.onEvent?.(message);
        }
      }
      if (page.ackDelayMs > 0) {
        busy = true;
        socket.pause();
        setTimeout(() => {
          busy = false;
          if (socket.destroyed) return;
          socket.write(frame(ACK));
          if (!paused) socket.resume();
          pump();
        }, page.ackDelayMs);
      } else {
        socket.write(frame(ACK));
      }
    }
  }
  socket.on("data", (chunk) => {
    buffer = Buffer.concat([buffer, chunk]);
    pump();
  });
  socket.on("error", () => {});
  pump();
  return page;
}

// The resident set of a process, in MiB.
export function residentMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)[1]) / 1024;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Resolves once `check()` holds, polling; fails after `timeoutMs` with `describe()`.
export async function until(what, check, timeoutMs = 20_000, describe = () => "") {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} ${describe()}`);
    await sleep(50);
  }
}
