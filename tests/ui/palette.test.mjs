// The command palette in demo mode, in headless Chromium: opened by the keyboard or the header
// button, filtering as the user types, jumping to the chosen service and running the actions
// available now.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openPageSession } from "./support/page-session.mjs";

let session;
let page;

before(async () => {
  session = await openPageSession();
  page = session.page;
  await page
    .locator('[data-slot="project-card"][data-project-id="tindrake"]')
    .getByRole("button", { name: "Enter Tindrake" })
    .click();
  await page
    .locator('[data-slot="service-node"][data-service-id="db"]')
    .waitFor();
});

after(async () => {
  await session?.close();
});

const palette = () => page.locator('[data-slot="command-palette"]');
const input = () => palette().getByRole("combobox");
const entries = () => palette().locator("[cmdk-item]");
const serviceEntries = () => palette().locator("[cmdk-item][data-service-id]");
const actionLabels = () =>
  palette()
    .locator("[cmdk-item][data-action-id]")
    .evaluateAll((items) => items.map((item) => item.textContent.trim()));
const sheetName = () =>
  page
    .locator('[data-slot="service-sheet"]')
    .getByLabel("Service name", { exact: false })
    .inputValue();
const sidebarStatuses = () =>
  page
    .locator('[data-slot="sidebar-services"] [data-slot="service-status"]')
    .evaluateAll((spans) => spans.map((span) => span.dataset.status));
const sidebarEntry = (id) =>
  page.locator(`[data-slot="sidebar-services"] [data-service-id="${id}"]`);

/** How far a node's centre is from the canvas's centre, in screen pixels (runs in the page). */
function distanceFromCentre(serviceId) {
  const pane = document.querySelector(".react-flow").getBoundingClientRect();
  const node = document
    .querySelector(`.react-flow__node[data-id="${serviceId}"]`)
    .getBoundingClientRect();
  return Math.hypot(
    node.x + node.width / 2 - (pane.x + pane.width / 2),
    node.y + node.height / 2 - (pane.y + pane.height / 2),
  );
}

test("Ctrl+K opens the palette with its field focused and every service listed", async () => {
  await page.locator("body").press("Control+k");
  await input().waitFor();
  assert.equal(
    await input().getAttribute("placeholder"),
    "Jump to a service or run an action",
  );
  assert.equal(
    await page.evaluate(() => document.activeElement?.getAttribute("role")),
    "combobox",
  );
  assert.deepEqual(
    await serviceEntries()
      .allInnerTexts()
      .then((texts) => texts.map((t) => t.split("\n")[0])),
    [
      "Frontend (Next.js)",
      "Backend (FastAPI)",
      "Storage (MinIO)",
      "Database (Convex)",
    ],
  );
});

test("typing filters, and Enter on a service selects it and centres its node", async () => {
  assert.ok(
    (await page.evaluate(distanceFromCentre, "storage")) > 50,
    "storage starts away from the centre",
  );
  await input().fill("stor");
  assert.deepEqual(
    await palette()
      .locator("[cmdk-item][data-service-id]")
      .evaluateAll((items) => items.map((item) => item.dataset.serviceId)),
    ["storage"],
  );
  await input().press("Enter");
  await palette().waitFor({ state: "detached" });
  assert.equal(
    await sidebarEntry("storage").getAttribute("aria-pressed"),
    "true",
  );
  // The canvas glides to the node, and the service's sheet opens for editing.
  await page.waitForFunction(`(${distanceFromCentre})("storage") < 2`);
  const sheet = page.locator('[data-slot="service-sheet"]');
  await sheet.waitFor();
  assert.equal(await sheet.getAttribute("data-mode"), "edit");
  await sheet.getByRole("button", { name: "Cancel" }).click();
  await sheet.waitFor({ state: "detached" });
});

test("a text that matches nothing shows the empty text", async () => {
  await page.locator("body").press("Control+k");
  await input().fill("qqqxz");
  await palette()
    .getByText("No results yet. Try selecting a service below.")
    .waitFor();
  assert.equal(await entries().count(), 0);
  await input().press("Escape");
  await palette().waitFor({ state: "detached" });
});

test("the palette offers the actions available now, and choosing one runs it", async () => {
  await page.locator("body").press("Control+k");
  await input().waitFor();
  // Frontend, Storage and Database run; Backend is stopped.
  const offered = await actionLabels();
  for (const label of [
    "Stop all",
    "Launch all",
    "Restart Frontend (Next.js)",
    "Start Backend (FastAPI)",
    "New service",
  ]) {
    assert.ok(offered.includes(label), `${label} in ${offered}`);
  }
  for (const label of [
    "Restart Backend (FastAPI)",
    "Start Frontend (Next.js)",
  ]) {
    assert.ok(!offered.includes(label), `${label} not offered`);
  }
  await input().fill("stop all");
  assert.equal(
    await palette()
      .locator('[cmdk-item][data-selected="true"]')
      .getAttribute("data-action-id"),
    "stop-all",
  );
  await input().press("Enter");
  await palette().waitFor({ state: "detached" });
  await page.waitForFunction(() =>
    [
      ...document.querySelectorAll(
        '[data-slot="sidebar-services"] [data-slot="service-status"]',
      ),
    ].every((span) => span.dataset.status === "stopped"),
  );

  // The run ends after its last stop; then the header offers Launch again.
  await page
    .locator('[data-slot="launch-stop"]:not([disabled])', { hasText: "Launch" })
    .waitFor();

  // What is offered follows: nothing to stop or restart now.
  await page.getByRole("button", { name: "Command Palette" }).click();
  await input().waitFor();
  const after = await actionLabels();
  assert.ok(after.includes("Launch all"));
  assert.ok(!after.includes("Stop all"));
  assert.ok(!after.some((label) => label.startsWith("Restart ")));
  await palette()
    .locator('[data-action-id="start"][data-target="backend"]')
    .click();
  await palette().waitFor({ state: "detached" });
  await page.waitForFunction(
    () =>
      document.querySelector(
        '[data-slot="sidebar-services"] [data-service-id="backend"] [data-slot="service-status"]',
      )?.dataset.status === "running",
  );
  assert.deepEqual(await sidebarStatuses(), [
    "stopped",
    "running",
    "stopped",
    "stopped",
  ]);
});

test("Delete … in the palette asks first, in the service's sheet", async () => {
  await page.locator("body").press("Control+k");
  await input().fill("delete back");
  await palette()
    .getByRole("option", { name: "Delete Backend (FastAPI)…" })
    .click();
  const confirm = page.locator('[data-slot="delete-service-dialog"]');
  await confirm
    .getByRole("heading", { name: "Delete Backend (FastAPI)?" })
    .waitFor();
  const sheet = page.locator('[data-slot="service-sheet"]');
  assert.equal(await sheet.getAttribute("data-mode"), "edit");
  assert.equal(await sheetName(), "Backend (FastAPI)");
  await confirm.getByRole("button", { name: "Cancel" }).click();
  await confirm.waitFor({ state: "detached" });
  assert.ok(await sidebarEntry("backend").isVisible(), "nothing was deleted");
  await sheet.getByRole("button", { name: "Cancel" }).click();
  await sheet.waitFor({ state: "detached" });
});

test("Escape closes the palette and gives focus back to the button that opened it", async () => {
  const button = page.getByRole("button", { name: "Command Palette" });
  await button.click();
  await input().waitFor();
  await page.keyboard.press("Escape");
  await palette().waitFor({ state: "detached" });
  // The dialog hands the focus back once it has gone, a moment after its node leaves.
  await page
    .waitForFunction(
      (element) => element === document.activeElement,
      await button.elementHandle(),
      { timeout: 5000 },
    )
    .catch(() => {});
  assert.equal(
    await button.evaluate((element) => element === document.activeElement),
    true,
  );
  // The static server has no favicon; nothing else may fail.
  assert.deepEqual(
    session.consoleErrors.filter((text) => !text.includes("404 (Not Found)")),
    [],
  );
});
