// Launches Debian's Chromium through playwright-core from the page's own node_modules; no
// browser is ever downloaded.
import { createRequire } from "node:module";
import { existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const REPO_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
export const UI_DIR = join(REPO_ROOT, "ui");
export const DIST_DIR = join(UI_DIR, "dist");

const require = createRequire(join(UI_DIR, "package.json"));
const { chromium } = require("playwright-core");

export const CHROMIUM_PATH = process.env.KELDORA_CHROMIUM ?? "/usr/bin/chromium";

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function checkPrerequisites() {
  if (!existsSync(join(DIST_DIR, "index.html"))) {
    throw new Error(
      `${DIST_DIR}/index.html is missing: build the page first (cd ui && npm run build)`,
    );
  }
  if (!existsSync(CHROMIUM_PATH))
    throw new Error(`${CHROMIUM_PATH} is missing (apt-get install chromium)`);
}

/**
 * A headless Chromium with a fresh profile directory. Resolves with { context, close }; close()
 * ends the browser and removes the profile.
 */
export async function launchBrowser({ viewport = { width: 1440, height: 900 } } = {}) {
  const profile = await mkdtemp(join(tmpdir(), "keldora-ui-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport,
    reducedMotion: "reduce",
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      await rm(profile, { recursive: true, force: true });
    },
  };
}

export function artifactsDir() {
  return process.env.KELDORA_TEST_ARTIFACTS ?? join(REPO_ROOT, "test-artifacts", "ui");
}
