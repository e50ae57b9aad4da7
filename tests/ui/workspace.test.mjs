// The built page in demo mode, in headless Chromium: the picker, the workspace of the
// demonstration project, launching and stopping the whole stack, shortcuts and the theme.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openPageSession } from "./support/page-session.mjs";

let session;
let page;

before(async () => {
  session = await openPageSession();
  page = session.page;
});

after(async () => {
  await session?.close();
});

const card = () =>
  page.locator('[data-slot="project-card"][data-project-id="tindrake"]');
const launchStop = () => page.locator('[data-slot="launch-stop"]');
const sidebarEntry = (id) =>
  page.locator(`[data-slot="sidebar-services"] [data-service-id="${id}"]`);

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

/** Records, in order, every change of a sidebar status word from now on. */
async function recordStatusChanges() {
  await page.evaluate(() => {
    window.__statusChanges = [];
    const root = document.querySelector('[data-slot="sidebar-services"]');
    const last = new Map();
    const scan = () => {
      for (const entry of root.querySelectorAll("[data-service-id]")) {
        const word = entry.querySelector(
          '[data-slot="service-status"]',
        ).textContent;
        if (
          last.has(entry.dataset.serviceId) &&
          last.get(entry.dataset.serviceId) !== word
        ) {
          window.__statusChanges.push(`${entry.dataset.serviceId}:${word}`);
        }
        last.set(entry.dataset.serviceId, word);
      }
    };
    scan();
    new MutationObserver(scan).observe(root, {
      subtree: true,
      childList: true,
      characterData: true,
    });
  });
}

async function settle() {
  // Lets entrance animations and toasts finish before a screenshot.
  await page.waitForTimeout(700);
}

async function dismissToasts() {
  await page.evaluate(() => {
    for (const button of document.querySelectorAll(
      "[data-sonner-toast] [data-close-button]",
    )) {
      button.click();
    }
  });
  await page.waitForTimeout(400);
}

test("the picker lists the demonstration project with its badge and tags", async () => {
  await card().waitFor();
  assert.equal(await page.locator("html").getAttribute("class"), "dark");
  await page
    .getByRole("heading", { name: "Choose a project to orchestrate" })
    .waitFor();
  assert.equal(
    await card().locator("[data-slot=card-title]").textContent(),
    "Tindrake",
  );
  assert.equal(await card().getByText("4 services").count(), 1);
  const badges = await card().locator("[data-slot=badge]").allTextContents();
  assert.deepEqual(badges, [
    "4 services",
    "#next.js",
    "#fastapi",
    "#minio",
    "#convex",
    "+1",
  ]);
  await page.getByRole("button", { name: "Create project" }).waitFor();
  await settle();
  await session.screenshot("picker-dark");
});

test("opening the project shows the header and the sidebar with four services", async () => {
  await card().getByRole("button", { name: "Enter Tindrake" }).click();
  const header = page.locator('[data-slot="app-header"]');
  await header.waitFor();
  await header.getByText("Keldora", { exact: true }).waitFor();
  await header.getByRole("button", { name: "Tindrake" }).waitFor();
  assert.equal(await page.locator('[data-slot="project-picker"]').count(), 0);
  assert.deepEqual(await statusWords(), {
    frontend: "running",
    backend: "stopped",
    storage: "running",
    db: "running",
  });
  assert.equal(
    await page.locator('[data-slot="sidebar-services"] h2').textContent(),
    "Tindrake services4",
  );
  await page.getByText("Tindrake loaded").waitFor();
  // Three of the four run: the whole stack is offered to stop.
  assert.equal((await launchStop().textContent()).trim(), "Stop");
  await settle();
  await session.screenshot("workspace-dark");
});

test("Stop stops the running services dependents first, then Launch starts all in dependency order", async () => {
  await dismissToasts();
  await recordStatusChanges();
  await launchStop().click();
  await page.waitForFunction(
    () =>
      document.querySelector('[data-slot="launch-stop"]').textContent.trim() ===
      "Launch",
  );
  await page.getByText("Tindrake halted").waitFor();

  await launchStop().click();
  await page.getByText("Tindrake is live").first().waitFor();
  await page.waitForFunction(
    () =>
      document.querySelector('[data-slot="launch-stop"]').textContent.trim() ===
      "Stop",
  );
  // Each service shows that it was asked for the moment the demonstration takes to answer.
  assert.deepEqual(await page.evaluate(() => window.__statusChanges), [
    "frontend:stopping",
    "frontend:stopped",
    "storage:stopping",
    "storage:stopped",
    "db:stopping",
    "db:stopped",
    "db:starting",
    "db:running",
    "storage:starting",
    "storage:running",
    "backend:starting",
    "backend:running",
    "frontend:starting",
    "frontend:running",
  ]);
});

test("the launch button is disabled while the stack is being stopped", async () => {
  await launchStop().click();
  assert.equal((await launchStop().textContent()).trim(), "Stopping…");
  assert.equal(await launchStop().isDisabled(), true);
  await page.waitForFunction(
    () =>
      document.querySelector('[data-slot="launch-stop"]').textContent.trim() ===
      "Launch",
  );
});

test("shortcut d selects db, but not while typing in a text field", async () => {
  // A shortcut also opens the service's sheet, whose name field takes the focus.
  const sheet = page.locator('[data-slot="service-sheet"]');
  const closeSheet = async () => {
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });
  };
  // The letters act in the project's screen: pressed with a card focused.
  const onCanvas = (key) =>
    page.locator('.react-flow__node[data-id="storage"]').press(key);
  await onCanvas("s");
  assert.equal(
    await sidebarEntry("storage").getAttribute("aria-pressed"),
    "true",
  );
  await sheet.waitFor();
  // Typed into the sheet's field, d is text.
  await page.keyboard.press("d");
  assert.equal(
    await sidebarEntry("storage").getAttribute("aria-pressed"),
    "true",
  );
  await closeSheet();
  await onCanvas("d");
  assert.equal(await sidebarEntry("db").getAttribute("aria-pressed"), "true");
  assert.equal(
    await sidebarEntry("storage").getAttribute("aria-pressed"),
    "false",
  );
  await closeSheet();

  await onCanvas("f");
  await closeSheet();
  await page.evaluate(() => {
    const input = document.createElement("input");
    input.id = "typing-probe";
    document.body.append(input);
  });
  await page.locator("#typing-probe").pressSequentially("dbs");
  assert.equal(await page.locator("#typing-probe").inputValue(), "dbs");
  assert.equal(
    await sidebarEntry("frontend").getAttribute("aria-pressed"),
    "true",
  );
  assert.equal(await sidebarEntry("db").getAttribute("aria-pressed"), "false");
  await page.evaluate(() => document.getElementById("typing-probe").remove());

  // With Ctrl held it is the browser's key, not a shortcut.
  await onCanvas("Control+d");
  assert.equal(
    await sidebarEntry("frontend").getAttribute("aria-pressed"),
    "true",
  );
});

test("the theme toggle switches the root class, and the choice survives a reload", async () => {
  await dismissToasts();
  const toggle = page.getByRole("button", { name: "Toggle theme" });
  await toggle.hover();
  await page.getByRole("tooltip").getByText("Switch to light mode").waitFor();
  await toggle.click();
  assert.equal(await page.locator("html").getAttribute("class"), "light");
  assert.equal(
    await page.evaluate(() => localStorage.getItem("keldora-theme")),
    "light",
  );
  await page.mouse.move(700, 600);
  await settle();
  await session.screenshot("workspace-light");

  await page.reload();
  await card().waitFor();
  assert.equal(await page.locator("html").getAttribute("class"), "light");
  await settle();
  await session.screenshot("picker-light");

  await card().click();
  await page.getByRole("button", { name: "Toggle theme" }).click();
  assert.equal(await page.locator("html").getAttribute("class"), "dark");
  assert.equal(
    await page.evaluate(() => localStorage.getItem("keldora-theme")),
    "dark",
  );
});

test("the page asked for nothing outside itself and logged no errors", async () => {
  const requests = session.server.requests.filter(
    (path) => path !== "/favicon.ico",
  );
  assert.ok(
    requests.every((path) => path === "/" || path.startsWith("/assets/")),
    requests.join(),
  );
  const errors = session.consoleErrors.filter(
    (text) => !text.includes("404 (Not Found)"),
  );
  assert.deepEqual(errors, []);
});
