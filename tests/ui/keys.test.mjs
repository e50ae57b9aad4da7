// The page by keyboard, built in demo mode, in headless Chromium: service letters act only in the
// project's screen with nothing open over it; the log panel's height follows its handle's keys.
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
  await page.locator('[data-slot="service-node"]').first().waitFor();
});

after(async () => {
  await session?.close();
});

const sheet = () => page.locator('[data-slot="service-sheet"]');
const nameField = () => sheet().getByLabel("Service name", { exact: false });
const focusCard = (id) =>
  page.locator(`.react-flow__node[data-id="${id}"]`).focus();
const selected = () =>
  page
    .locator('[data-slot="project-sidebar"] button[aria-pressed="true"]')
    .getAttribute("data-service-id");

async function closeSheet() {
  await sheet().getByRole("button", { name: "Cancel" }).click();
  await sheet().waitFor({ state: "detached" });
}

test("a service's letter typed in the open sheet leaves its unsaved edits", async () => {
  await focusCard("storage");
  await page.keyboard.press("f");
  await sheet().waitFor();
  assert.equal(await nameField().inputValue(), "Frontend (Next.js)");
  await nameField().fill("Storefront");
  for (const focus of [
    () => sheet().getByRole("button", { name: "Add command" }).focus(),
    () => nameField().blur(),
  ]) {
    await focus();
    await page.keyboard.press("b");
    await page.keyboard.press("Alt+b");
  }
  assert.equal(await nameField().inputValue(), "Storefront");
  assert.equal(await selected(), "frontend");
  await closeSheet();
});

test("letters act in the project's screen only, without Alt", async () => {
  // Nothing focused: the key reaches the bare page, not the project's screen.
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press("b");
  await focusCard("storage");
  await page.keyboard.press("Alt+b");
  assert.equal(await sheet().count(), 0);
  assert.equal(await selected(), "frontend");
  // The service list announces each letter; the same letter on a card opens that service.
  assert.equal(
    await page
      .locator('[data-slot="project-sidebar"] [data-service-id="backend"]')
      .getAttribute("aria-keyshortcuts"),
    "B",
  );
  await page.keyboard.press("b");
  await sheet().waitFor();
  assert.equal(await nameField().inputValue(), "Backend (FastAPI)");
  assert.equal(await selected(), "backend");
  await closeSheet();
});

test("the log panel's resize handle is a focusable separator moved by keys", async () => {
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.evaluate(() => window.__KELDORA_LOGS__.open("frontend"));
  const panel = page.locator('[data-slot="service-logs-panel"]');
  await panel.waitFor();
  const handle = panel.getByRole("separator", { name: "Resize terminal" });
  const body = panel.locator('[data-slot="logs-body"]');
  await handle.focus();
  const cases = [
    // key, height after (the window is 900 px: at most 720 px, at least 180 px)
    ["ArrowUp", 300],
    ["PageUp", 400],
    ["ArrowDown", 380],
    ["End", 720],
    ["ArrowUp", 720],
    ["Home", 180],
    ["PageDown", 180],
  ];
  for (const [key, height] of cases) {
    await page.keyboard.press(key);
    assert.equal(
      await handle.getAttribute("aria-valuenow"),
      String(height),
      key,
    );
    await page.waitForFunction(
      (h) =>
        document
          .querySelector('[data-slot="logs-body"]')
          .getBoundingClientRect().height === h,
      height,
    );
  }
  assert.equal(await handle.getAttribute("aria-valuemin"), "180");
  assert.equal(await handle.getAttribute("aria-valuemax"), "720");
  assert.equal((await body.boundingBox()).height, 180);
});

test("the keyboard work logged no errors", () => {
  const errors = session.consoleErrors.filter(
    (text) => !text.includes("404 (Not Found)"),
  );
  assert.deepEqual(errors, []);
});
