// One browser, one static server and one page on the built page in demo mode, for a test file.
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { DIST_DIR, artifactsDir, checkPrerequisites, launchBrowser } from "./browser.mjs";
import { serveStatic } from "./static-server.mjs";

export async function openPageSession(options = {}) {
  checkPrerequisites();
  const server = await serveStatic(DIST_DIR);
  const browser = await launchBrowser(options);
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  const consoleErrors = [];
  page.on("console", (message) => {
    if (message.type() === "error") consoleErrors.push(message.text());
  });
  page.on("pageerror", (error) => consoleErrors.push(String(error)));
  page.setDefaultTimeout(10_000);
  await page.goto(server.url);

  return {
    page,
    server,
    consoleErrors,
    async screenshot(name) {
      const dir = artifactsDir();
      await mkdir(dir, { recursive: true });
      const path = join(dir, `${name}.png`);
      await page.screenshot({ path });
      return path;
    },
    async close() {
      await browser.close();
      await server.close();
    },
  };
}
