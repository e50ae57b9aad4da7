// The command palette in demo mode, in headless Chromium: opened by the keyboard or the header
// button, filtering as the user types, and jumping to the chosen service.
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
  assert.equal(await input().getAttribute("placeholder"), "Jump to a service");
  assert.equal(
    await page.evaluate(() => document.activeElement?.getAttribute("role")),
    "combobox",
  );
  assert.deepEqual(
    await entries()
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
