// The service sheet against the real core: keldora in web mode on a fresh database, its page in
// headless Chromium. Services are created, edited and deleted through the sheet, as real
// records, while their real processes run and report.
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import {
  checkKeldora,
  keldoraCall,
  openCorePage,
} from "./support/core-server.mjs";

// Simple commands (one program and its arguments), run the same whether exec'd or not.
const TICKER = "bash -c 'while true; do echo tick-$((6*7)); sleep 0.1; done'";
// Runs until the test lets it end (its gate file appears), so "Running" is seen on a busy
// machine too, and then ends by itself.
const gated = (gate) => `bash -c 'until [ -e ${gate} ]; do sleep 0.1; done'`;

let dir;
let dataDir;
let session;
let page;
let projectId;

before(async () => {
  checkKeldora();
  dir = await mkdtemp(join(tmpdir(), "keldora-ui-sheet-"));
  dataDir = join(dir, "data");
  projectId = keldoraCall(dataDir, "create_project", {
    payload: { name: "Sheet Check" },
  }).project.id;
  session = await openCorePage(dataDir);
  ({ page } = session);
  await page.getByRole("button", { name: "Enter Sheet Check" }).click();
  await page.locator('[data-slot="app-header"]').waitFor();
});

after(async () => {
  await session?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const sheet = () => page.locator('[data-slot="service-sheet"]');
const card = (id) =>
  page.locator(`[data-slot="service-node"][data-service-id="${id}"]`);
const field = (label) => sheet().getByLabel(label, { exact: false });
const command = (n) =>
  sheet().getByRole("textbox", { name: `Command ${n}`, exact: true });

async function waitForBadge(id, text) {
  await page.waitForFunction(
    ([serviceId, wanted]) =>
      document.querySelector(
        `[data-service-id="${serviceId}"] [data-slot="node-status"]`,
      )?.textContent === wanted,
    [id, text],
    { timeout: 20_000 },
  );
}

async function createThroughSheet(name, commands, extra = {}) {
  await page.getByRole("button", { name: "New Service" }).click();
  await sheet().waitFor();
  await field("Service name").fill(name);
  for (let i = 1; i < commands.length; i++)
    await sheet().getByRole("button", { name: "Add command" }).click();
  for (const [i, text] of commands.entries()) await command(i + 1).fill(text);
  await field("Directory").fill(dir);
  if (extra.port) await field("Port / endpoint").fill(extra.port);
  await sheet().getByRole("button", { name: "Add service" }).click();
  await sheet().waitFor({ state: "detached" });
}

const stored = () =>
  keldoraCall(dataDir, "get_project", { projectId }).project.services;

test("a service created in the sheet is stored as typed, selected and shown", async () => {
  await createThroughSheet("Ticker", [TICKER], { port: "postgres" });
  await card("ticker").waitFor();
  assert.equal(await card("ticker").getAttribute("data-active"), "true");
  assert.equal(
    await card("ticker").locator('[data-slot="node-port"]').textContent(),
    "Port postgres",
  );
  const [service] = stored();
  assert.deepEqual(
    [
      service.id,
      service.displayName,
      service.commands,
      service.directory,
      service.port,
    ],
    ["ticker", "Ticker", [TICKER], dir, "postgres"],
  );
});

test("unsaved edits survive the service stopping on its own while the sheet is open", async () => {
  const gate = join(dir, "short-gate");
  await createThroughSheet("Short", [gated(gate)]);
  await card("short").locator('[data-action="start"]').click();
  await waitForBadge("short", "Running");
  await card("short").click();
  await sheet().waitFor();
  await field("Service name").fill("Short edited");
  await command(1).fill("sleep 4");
  // The command ends by itself: the core's status event replaces the record meanwhile.
  await writeFile(gate, "");
  await page.waitForFunction(
    () =>
      document.querySelector(
        '[data-service-id="short"] [data-slot="node-status"]',
      )?.textContent !== "Running",
    null,
    { timeout: 20_000 },
  );
  assert.equal(await field("Service name").inputValue(), "Short edited");
  assert.equal(await command(1).inputValue(), "sleep 4");
  await sheet().getByRole("button", { name: "Save changes" }).click();
  await sheet().waitFor({ state: "detached" });
  const short = stored().find((s) => s.id === "short");
  assert.deepEqual(
    [short.displayName, short.commands],
    ["Short edited", ["sleep 4"]],
  );
});

test("a refused edit keeps the sheet open with the core's reason and changes nothing", async () => {
  await createThroughSheet("Doomed", ["true"]);
  await card("doomed").waitFor();
  // Deleted behind the page's back (another tab, the command line): the edit is refused.
  keldoraCall(dataDir, "delete_service", { projectId, serviceId: "doomed" });
  await page
    .locator('[data-slot="sidebar-services"] [data-service-id="doomed"]')
    .click();
  await sheet().waitFor();
  await field("Service name").fill("Doomed renamed");
  // The toast of an earlier save may still be up: no new one may come.
  const saved = page.getByText("Service configuration saved.");
  const savedBefore = await saved.count();
  await sheet().getByRole("button", { name: "Save changes" }).click();
  const reason = sheet().getByRole("alert");
  await reason.waitFor();
  assert.match(await reason.textContent(), /Service not found/);
  assert.equal(await field("Service name").inputValue(), "Doomed renamed");
  assert.equal(await saved.count(), savedBefore);
  await sheet().getByRole("button", { name: "Cancel" }).click();
  await sheet().waitFor({ state: "detached" });
  assert.equal(
    await card("doomed").locator('[data-slot="node-title"]').textContent(),
    "Doomed",
  );
  assert.ok(!stored().some((s) => s.id === "doomed"));
});

test("deleting a running service removes its node and its log lines", async () => {
  // New services all take the first free grid place, so "short" lies over "ticker": the
  // button is pressed from the page's script and the sheet opened from the sidebar.
  await page.evaluate(() =>
    document
      .querySelector('[data-service-id="ticker"] [data-action="start"]')
      .click(),
  );
  await waitForBadge("ticker", "Running");
  await page
    .locator('[data-slot="sidebar-services"] [data-service-id="ticker"]')
    .click();
  await sheet().waitFor();
  await sheet().getByRole("button", { name: "Delete" }).click();
  await page
    .locator('[data-slot="delete-service-dialog"]')
    .getByRole("button", { name: "Delete service" })
    .click();
  await sheet().waitFor({ state: "detached" });
  await card("ticker").waitFor({ state: "detached" });
  assert.deepEqual(
    stored().map((s) => s.id),
    ["short"],
  );
  // Lines the stopped chain sent around the reply have had time to arrive.
  await page.waitForTimeout(1000);
  // The same name gives the same id again: the new service starts without the old lines.
  await createThroughSheet("Ticker", ["true"]);
  await card("ticker").waitFor();
  await page.evaluate(() => window.__KELDORA_LOGS__.open("ticker"));
  await page
    .locator('[data-slot="service-logs-panel"][data-ready="true"]')
    .waitFor();
  const lines = await page.evaluate(() => window.__KELDORA_LOGS__.lines());
  assert.ok(
    !lines.some(
      (line) => line.includes("tick-42") || line.includes("Process stopped"),
    ),
    lines.join("\n"),
  );
});
