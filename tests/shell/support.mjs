// Helpers for the shell's end-to-end tests: start the real keldora binary, read what it prints,
// and stop it; Debian's Chromium through playwright-core from the page's node_modules.
import { spawn, execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { mkdtemp, mkdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const REPO_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

export const KELDORA = process.env.KELDORA_BIN ?? join(REPO_ROOT, "build", "keldora");

export function artifactsDir() {
  return process.env.KELDORA_TEST_ARTIFACTS ?? join(REPO_ROOT, "build", "test-artifacts", "shell");
}

export async function tempDir(t) {
  const dir = await mkdtemp(join(tmpdir(), "keldora-shell-"));
  t.after(() => rm(dir, { recursive: true, force: true }));
  return dir;
}

// A running keldora. Lines of standard output are kept; `waitFor` resolves with the first line
// matching a pattern; `exited` resolves with { code, signal, stderr }.
export function startKeldora(t, args, { env = {}, unsetDisplay = false } = {}) {
  const childEnv = { ...process.env, GSETTINGS_BACKEND: "memory", SHELL: "/bin/bash", ...env };
  if (unsetDisplay) {
    delete childEnv.DISPLAY;
    delete childEnv.WAYLAND_DISPLAY;
  }
  const child = spawn(KELDORA, args, { env: childEnv, stdio: ["ignore", "pipe", "pipe"] });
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
  t.after(() => {
    if (child.exitCode === null && child.signalCode === null) child.kill("SIGKILL");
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
  t.after(() => context.close().catch(() => {}));
  return context;
}
