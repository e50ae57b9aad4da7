// The real keldora for the page's browser tests: `keldora call` to prepare a database, and web
// mode (`--serve --no-open`) serving the page it embeds, with the bridge to the real core.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { DIST_DIR, REPO_ROOT, launchBrowser } from "./browser.mjs";

export const KELDORA =
  process.env.KELDORA_BIN ?? join(REPO_ROOT, "build", "keldora");

const URL_LINE =
  /^Keldora is running at (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32})$/;

function environment() {
  // Services run in a login shell; bash keeps that predictable whatever the caller uses.
  return { ...process.env, SHELL: "/bin/bash", GSETTINGS_BACKEND: "memory" };
}

export function checkKeldora() {
  if (!existsSync(KELDORA)) {
    throw new Error(
      `${KELDORA} is missing: build keldora (or set KELDORA_BIN)`,
    );
  }
}

/** Runs one core command against the database in `dataDir`; returns its parsed JSON result. */
export function keldoraCall(dataDir, name, args) {
  // --data-dir belongs to keldora itself, so it goes before the subcommand.
  const output = execFileSync(
    KELDORA,
    ["--data-dir", dataDir, "call", name, JSON.stringify(args)],
    {
      env: environment(),
      encoding: "utf8",
    },
  );
  return JSON.parse(output);
}

/**
 * Starts web mode on the database in `dataDir` and resolves with { url, stop } once it prints
 * its address (which carries the token). stop() ends it with SIGTERM and waits for the exit.
 */
export async function serveCore(dataDir) {
  const child = spawn(
    KELDORA,
    ["--serve", "--no-open", "--data-dir", dataDir],
    {
      env: environment(),
      stdio: ["ignore", "pipe", "pipe"],
    },
  );
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.once("exit", resolve));

  const url = await new Promise((resolve, reject) => {
    let buffered = "";
    const timer = setTimeout(
      () => reject(new Error(`keldora printed no address\n${stderr}`)),
      30_000,
    );
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      buffered += chunk;
      for (const line of buffered.split("\n")) {
        const match = URL_LINE.exec(line);
        if (match) {
          clearTimeout(timer);
          resolve(match[1]);
        }
      }
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(
        new Error(
          `keldora exited (${code}) before printing its address\n${stderr}`,
        ),
      );
    });
  });

  return {
    url,
    get stderr() {
      return stderr;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null)
        child.kill("SIGTERM");
      await exited;
    },
  };
}

/**
 * The page in web mode runs as the app, so it asks its update manifest whether a newer version
 * is out. Tests must not depend on the internet: every request to the page's own web services
 * (the origins its build wrote to connect-src.txt) gets "nothing newer" here instead.
 */
async function answerPageServices(page) {
  const file = join(DIST_DIR, "connect-src.txt");
  const origins = new Set(
    existsSync(file)
      ? readFileSync(file, "utf8").split(/\s+/).filter(Boolean)
      : [],
  );
  await page.route(
    (url) => origins.has(url.origin),
    (route) =>
      route.fulfill({
        status: 200,
        contentType: "application/json",
        headers: { "access-control-allow-origin": "*" },
        body: JSON.stringify({
          version: "0.0.0",
          downloadUrl: "https://downloads.invalid/",
        }),
      }),
  );
}

/**
 * Web mode on the database in `dataDir` with its page open in headless Chromium. The page's
 * console errors and uncaught exceptions gather in `consoleErrors`. close() ends both.
 * `initScript` (a function, as for page.addInitScript) runs in the page before its own scripts;
 * `beforeLoad(page)` can set up routes before the page first loads.
 */
export async function openCorePage(dataDir, { initScript, beforeLoad } = {}) {
  const core = await serveCore(dataDir);
  let browser;
  try {
    browser = await launchBrowser();
    const page =
      browser.context.pages()[0] ?? (await browser.context.newPage());
    page.setDefaultTimeout(15_000);
    const consoleErrors = [];
    page.on("console", (message) => {
      if (message.type() === "error") consoleErrors.push(message.text());
    });
    page.on("pageerror", (error) => consoleErrors.push(String(error)));
    await answerPageServices(page);
    if (initScript) await page.addInitScript(initScript);
    await beforeLoad?.(page);
    await page.goto(core.url);
    return {
      page,
      consoleErrors,
      async close() {
        await browser.close();
        await core.stop();
      },
    };
  } catch (error) {
    await browser?.close();
    await core.stop();
    throw error;
  }
}
