// The update notice in headless Chromium, against a version manifest server the test starts on
// 127.0.0.1. The page is built for this test with that server's address (and a sign-in API's),
// and served with a Content-Security-Policy whose connect-src is exactly what the build wrote.
// With the fake bridge the page counts as the desktop application, whose version is 1.2.0.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { checkPrerequisites, launchBrowser } from "./support/browser.mjs";
import { installFakeBridge } from "./support/fake-bridge.mjs";
import { startAuthApi, startManifestServer } from "./support/fake-services.mjs";
import { serveStatic } from "./support/static-server.mjs";
import { buildPageWith } from "./support/test-build.mjs";

const DOWNLOAD = "https://downloads.example/keldora-1.3.0.dmg";

let manifest;
let api;
let build;
let server;
let browser;
let page;
const consoleLines = [];
const popups = [];

before(async () => {
  checkPrerequisites();
  manifest = await startManifestServer({
    version: "1.3.0",
    downloadUrl: DOWNLOAD,
    releaseNotes: "Faster start-up.",
  });
  api = await startAuthApi();
  build = await buildPageWith({
    VITE_KELDORA_API_URL: `${api.origin}/`,
    VITE_KELDORA_UPDATE_MANIFEST_URL: manifest.url,
  });
  server = await serveStatic(build.dir, {
    headers: {
      "content-security-policy": `connect-src 'self' ${build.connectOrigins}`,
    },
  });
  browser = await launchBrowser();
  browser.context.on("page", (opened) => popups.push(opened.url()));
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(15_000);
  page.on("console", (message) =>
    consoleLines.push(`${message.type()}: ${message.text()}`),
  );
  page.on("pageerror", (error) => consoleLines.push(`error: ${error}`));
  await installFakeBridge(page);
});

after(async () => {
  await browser?.close();
  await server?.close();
  await build?.remove();
  await manifest?.close();
  await api?.close();
});

const notice = () => page.locator('[data-slot="update-notice"]');

/** Loads the page and resolves once the update check wrote `line` to the console. */
async function loadAndAwaitConsole(line) {
  const logged = page.waitForEvent("console", (m) => m.text().includes(line));
  await page.goto(server.url);
  await logged;
}

test("the build allows exactly the manifest's and the API's origins", () => {
  assert.equal(build.connectOrigins, `${api.origin} ${manifest.origin}`);
});

test("a newer version shows the notice, and Install Update hands the download to the system opener", async () => {
  await page.goto(server.url);
  await notice().waitFor();
  assert.equal(
    await notice().locator('[data-slot="update-versions"]').textContent(),
    "v1.2.0 → v1.3.0",
  );
  await notice().getByText("Faster start-up.").waitFor();
  const [request] = manifest.manifestRequests;
  assert.equal(request.headers.accept, "application/json");

  await notice().getByRole("button", { name: "Install Update" }).click();
  await notice().waitFor({ state: "detached" });
  assert.deepEqual(await page.evaluate(() => window.__opened), [DOWNLOAD]);
});

test("Close hides it for this run; Later keeps it away across a reload until a newer version", async () => {
  await page.reload();
  await notice().getByRole("button", { name: "Close" }).click();
  await notice().waitFor({ state: "detached" });

  await page.reload();
  await notice().getByRole("button", { name: "Later" }).click();
  await notice().waitFor({ state: "detached" });
  assert.equal(
    await page.evaluate(() =>
      localStorage.getItem("keldora_dismissed_update_version"),
    ),
    "1.3.0",
  );

  await loadAndAwaitConsole(
    "[Keldora][Updater] Version 1.3.0 was dismissed by user",
  );
  assert.equal(await notice().count(), 0);

  manifest.manifest = { version: "1.3.1", downloadUrl: DOWNLOAD };
  await page.reload();
  await notice().getByText("v1.2.0 → v1.3.1").waitFor();
});

test("a download address that is not http(s) is never offered nor opened", async () => {
  for (const downloadUrl of [
    "javascript:alert(document.domain)",
    "file:///etc/passwd",
  ]) {
    manifest.manifest = { version: "9.0.0", downloadUrl };
    await loadAndAwaitConsole("[Keldora][Updater] Invalid version manifest");
    assert.equal(await notice().count(), 0, downloadUrl);
    assert.deepEqual(
      await page.evaluate(() => window.__opened),
      [],
      downloadUrl,
    );
  }
  assert.deepEqual(popups, []);
});

test("without the desktop runtime there is no check and no notice", async () => {
  const plain = await browser.context.newPage();
  try {
    const asked = manifest.manifestRequests.length;
    manifest.manifest = { version: "9.0.0", downloadUrl: DOWNLOAD };
    await plain.goto(server.url);
    await plain.locator('[data-slot="project-card"]').first().waitFor();
    // Past the check's delay (3 s) with some margin.
    await plain.waitForTimeout(4500);
    assert.equal(await plain.locator('[data-slot="update-notice"]').count(), 0);
    assert.equal(manifest.manifestRequests.length, asked);
  } finally {
    await plain.close();
  }
});

test("nothing broke the page's policy or logged an error", () => {
  const errors = consoleLines.filter(
    (line) => line.startsWith("error:") && !line.includes("404 (Not Found)"),
  );
  assert.deepEqual(errors, []);
});
