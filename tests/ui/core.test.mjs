// The page against the real core: keldora in web mode on a fresh database, the page it embeds in
// headless Chromium. The database is prepared with `keldora call` before the server starts, and
// broken (and mended) behind the server's back with the sqlite3 command-line tool.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { artifactsDir } from "./support/browser.mjs";
import {
  checkKeldora,
  keldoraCall,
  openCorePage,
} from "./support/core-server.mjs";

const FETCH_FAILURE = "[Keldora][API] Failed to fetch projects";

let dir;
let dataDir;
let session;
let page;
let consoleErrors;
let launchProjectId;

before(async () => {
  checkKeldora();
  dir = await mkdtemp(join(tmpdir(), "keldora-ui-core-"));
  dataDir = join(dir, "data");
  // The first call creates and seeds the database (Tindrake and its four services).
  keldoraCall(dataDir, "create_project", { payload: { name: "Full Stack" } });
  keldoraCall(dataDir, "set_service_status", {
    projectId: "tindrake",
    serviceId: "storage",
    status: "degraded",
  });
  const launch = keldoraCall(dataDir, "create_project", {
    payload: { name: "Launch Check" },
  });
  launchProjectId = launch.project.id;
  keldoraCall(dataDir, "create_service", {
    payload: {
      projectId: launchProjectId,
      name: "sleeper",
      commands: ["sleep 30"],
      directory: dir,
    },
  });

  session = await openCorePage(dataDir);
  ({ page, consoleErrors } = session);
});

after(async () => {
  await session?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const cards = () => page.locator('[data-slot="project-card"]');
const launchStop = () => page.locator('[data-slot="launch-stop"]');
const header = () => page.locator('[data-slot="app-header"]');

async function cardNames() {
  await cards().first().waitFor();
  return (
    await cards().locator("[data-slot=card-title]").allTextContents()
  ).sort();
}

async function statusWords() {
  return page.$$eval(
    '[data-slot="sidebar-services"] [data-service-id]',
    (entries) =>
      Object.fromEntries(
        entries.map((entry) => [
          entry.dataset.serviceId,
          entry.querySelector('[data-slot="service-status"]').textContent,
        ]),
      ),
  );
}

async function screenshot(name) {
  await mkdir(artifactsDir(), { recursive: true });
  await page.screenshot({ path: join(artifactsDir(), `${name}.png`) });
}

async function backToProjects() {
  await header()
    .getByRole("button", { name: /^(Tindrake|Launch Check)$/ })
    .click();
  await page.getByRole("menuitem", { name: "Projects" }).click();
  await page.locator('[data-slot="project-picker"]').waitFor();
}

test("the picker lists the database's projects, and Tindrake opens with its services", async () => {
  assert.equal(await page.evaluate(() => "__KELDORA_BRIDGE__" in window), true);
  assert.deepEqual(await cardNames(), [
    "Full Stack",
    "Launch Check",
    "Tindrake",
  ]);
  const tindrake = page.locator(
    '[data-slot="project-card"][data-project-id="tindrake"]',
  );
  assert.equal(await tindrake.getByText("4 services").count(), 1);
  assert.equal(
    await page
      .locator('[data-project-id="full-stack"]')
      .getByText("0 services")
      .count(),
    1,
  );
  await screenshot("core-picker");

  await tindrake.getByRole("button", { name: "Enter Tindrake" }).click();
  await header().getByRole("button", { name: "Tindrake" }).waitFor();
  await page.waitForFunction(
    () =>
      document.querySelectorAll(
        '[data-slot="sidebar-services"] [data-service-id]',
      ).length === 4,
  );
  // Stored statuses, checked against the runner on opening: nothing of the seed runs here, so
  // "running" becomes "stopped"; "degraded" is kept until the service is started again.
  assert.deepEqual(await statusWords(), {
    frontend: "stopped",
    backend: "stopped",
    storage: "degraded",
    db: "stopped",
  });
  await screenshot("core-workspace");
  await backToProjects();
});

test("Launch and Stop drive a real service through its status events", async () => {
  const card = page.locator(
    `[data-slot="project-card"][data-project-id="${launchProjectId}"]`,
  );
  await card.getByRole("button", { name: "Enter Launch Check" }).click();
  await page
    .locator('[data-slot="sidebar-services"] [data-service-id]')
    .waitFor();
  const serviceId = await page
    .locator('[data-slot="sidebar-services"] [data-service-id]')
    .getAttribute("data-service-id");
  const status = page.locator(
    `[data-slot="sidebar-services"] [data-service-id="${serviceId}"] [data-slot="service-status"]`,
  );
  assert.equal(await status.textContent(), "stopped");
  const running = () =>
    page.evaluate(
      (projectId) =>
        window.__KELDORA_BRIDGE__.invoke("list_running_services", {
          projectId,
        }),
      launchProjectId,
    );

  await launchStop().click();
  await page.waitForFunction(
    (selector) => document.querySelector(selector)?.textContent === "running",
    `[data-service-id="${serviceId}"] [data-slot="service-status"]`,
  );
  await page.waitForFunction(
    () =>
      document.querySelector('[data-slot="launch-stop"]').textContent.trim() ===
      "Stop",
  );
  assert.deepEqual(await running(), [serviceId]);

  await launchStop().click();
  await page.waitForFunction(
    (selector) => document.querySelector(selector)?.textContent === "stopped",
    `[data-service-id="${serviceId}"] [data-slot="service-status"]`,
  );
  await page.waitForFunction(
    () =>
      document.querySelector('[data-slot="launch-stop"]').textContent.trim() ===
      "Launch",
  );
  assert.deepEqual(await running(), []);
  await backToProjects();
});

test("a failing get_project_options shows the core's reason and Retry, never other projects", async () => {
  const before = consoleErrors.length;
  const database = join(dataDir, "sqlite", "keldora.db");
  // Renamed behind the server's back: its next read of the projects fails.
  execFileSync("sqlite3", [
    database,
    ".timeout 5000",
    "ALTER TABLE projects RENAME TO projects_hidden",
  ]);
  await page.reload();
  const failure = page.locator('[data-slot="projects-error"]');
  await failure.waitFor();
  assert.match(
    await failure.textContent(),
    /Your projects could not be loaded\..*projects/,
  );
  assert.equal(await cards().count(), 0);
  await screenshot("core-projects-error");
  const failures = consoleErrors
    .slice(before)
    .filter((text) => text.startsWith(FETCH_FAILURE));
  assert.equal(failures.length, 1, consoleErrors.join("\n"));

  execFileSync("sqlite3", [
    database,
    ".timeout 5000",
    "ALTER TABLE projects_hidden RENAME TO projects",
  ]);
  await failure.getByRole("button", { name: "Retry" }).click();
  assert.deepEqual(await cardNames(), [
    "Full Stack",
    "Launch Check",
    "Tindrake",
  ]);
  assert.equal(await failure.count(), 0);
});

test("the page logged no other errors", () => {
  const unexpected = consoleErrors.filter(
    (text) =>
      !text.startsWith(FETCH_FAILURE) && !text.includes("404 (Not Found)"),
  );
  assert.deepEqual(unexpected, []);
});
