// The service sheet on the built page in demo mode, in headless Chromium: validation, the
// command-row editor, a text port, creating (selects and centres), editing while the service's
// status changes, and deleting the selected service.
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
const card = (id) =>
  page.locator(`[data-slot="service-node"][data-service-id="${id}"]`);
const field = (label) => sheet().getByLabel(label, { exact: false });
const command = (n) =>
  sheet().getByRole("textbox", { name: `Command ${n}`, exact: true });
const alertText = () => sheet().getByRole("alert").textContent();
const rows = () =>
  sheet()
    .locator('[data-slot="command-row"]')
    .evaluateAll((items) =>
      items.map((row) => [
        row.querySelector('[data-slot="command-row-number"]').textContent,
        row.querySelector("input").value,
      ]),
    );

async function openNewService() {
  await page.getByRole("button", { name: "New Service" }).click();
  await sheet().waitFor();
  assert.equal(await sheet().getAttribute("data-mode"), "create");
}

async function closeSheet() {
  await sheet().getByRole("button", { name: "Cancel" }).click();
  await sheet().waitFor({ state: "detached" });
}

test("the form says what is missing, in order, and sends nothing", async () => {
  await openNewService();
  const submit = sheet().getByRole("button", { name: "Add service" });
  const cases = [
    // what is typed, the message shown
    [{ name: "   " }, "Service name is required."],
    [
      { name: "Ledger", command: "   " },
      "Add at least one command to run the service.",
    ],
  ];
  for (const [typed, message] of cases) {
    await field("Service name").fill(typed.name);
    if (typed.command !== undefined) await command(1).fill(typed.command);
    await submit.click();
    assert.equal(await alertText(), message, JSON.stringify(typed));
  }
  assert.equal(await card("ledger").count(), 0);
  assert.equal(await field("Service name").getAttribute("maxlength"), "64");
  assert.equal(await field("Description").getAttribute("maxlength"), "320");
  // The demonstration page has no folder picker and says so.
  assert.ok(await sheet().locator('[data-slot="browse-folder"]').isDisabled());
  await closeSheet();
});

test("command rows are added, removed and renumbered; the last one cannot go", async () => {
  await openNewService();
  const add = sheet().getByRole("button", { name: "Add command" });
  assert.ok(
    await sheet()
      .getByRole("button", { name: "Remove command 1" })
      .isDisabled(),
  );
  await add.click();
  await add.click();
  for (const [i, text] of ["bun install", "bun run build", "bun dev"].entries())
    await command(i + 1).fill(text);
  await sheet().getByRole("button", { name: "Remove command 2" }).click();
  assert.deepEqual(await rows(), [
    ["1", "bun install"],
    ["2", "bun dev"],
  ]);
  await sheet().getByRole("button", { name: "Remove command 1" }).click();
  assert.deepEqual(await rows(), [["1", "bun dev"]]);
  assert.ok(
    await sheet()
      .getByRole("button", { name: "Remove command 1" })
      .isDisabled(),
  );
  await closeSheet();
  // Closing resets the form to one empty row.
  await openNewService();
  assert.deepEqual(await rows(), [["1", ""]]);
  await closeSheet();
});

/** Waits until the element is inside the window and has not moved for a tenth of a second. */
async function settled(locator) {
  const { height, width } = page.viewportSize();
  let last = null;
  for (let i = 0; i < 50; i++) {
    const box = await locator.boundingBox();
    const inside =
      box &&
      box.x >= 0 &&
      box.y >= 0 &&
      box.x + box.width <= width &&
      box.y + box.height <= height;
    if (inside && JSON.stringify(box) === JSON.stringify(last)) return;
    last = box;
    await page.waitForTimeout(100);
  }
  assert.fail(`still moving or out of view: ${JSON.stringify(last)}`);
}

/** The distance between the node's centre and the canvas's centre, in pixels. */
async function offCentre(id) {
  return page.evaluate((serviceId) => {
    const node = document
      .querySelector(`.react-flow__node[data-id="${serviceId}"]`)
      .getBoundingClientRect();
    const canvas = document
      .querySelector(".react-flow")
      .getBoundingClientRect();
    return Math.hypot(
      node.x + node.width / 2 - (canvas.x + canvas.width / 2),
      node.y + node.height / 2 - (canvas.y + canvas.height / 2),
    );
  }, id);
}

test("a created service with a text port is selected and centred", async () => {
  await openNewService();
  await field("Service name").fill("  Ledger  ");
  await command(1).fill("bun dev");
  await field("Port / endpoint").fill("postgres");
  await sheet().getByRole("button", { name: "Add service" }).click();
  await sheet().waitFor({ state: "detached" });
  await page.getByText("Ledger saved").waitFor();
  await card("ledger").waitFor();
  assert.equal(
    await card("ledger").locator('[data-slot="node-port"]').textContent(),
    "Port postgres",
  );
  assert.equal(await card("ledger").getAttribute("data-active"), "true");
  // The view moves to the node over a short animation.
  let distance = Infinity;
  for (let i = 0; i < 50 && distance > 2; i++) {
    await page.waitForTimeout(100);
    distance = await offCentre("ledger");
  }
  assert.ok(distance <= 2, `the node is ${distance}px off the canvas centre`);
});

test("a status change while the sheet holds unsaved edits leaves them in place", async () => {
  // The view is on the new node, which may have moved this one under the header: the
  // service's key, pressed on the canvas, selects it, opens its sheet and centres it.
  await page.locator('.react-flow__node[data-id="storage"]').focus();
  await page.keyboard.press("f");
  await sheet().waitFor();
  assert.equal(await sheet().getAttribute("data-mode"), "edit");
  assert.equal(await field("Service name").inputValue(), "Frontend (Next.js)");
  await field("Service name").fill("Storefront");
  await command(2).fill("bun run dev --turbo");
  // The card's Stop button sits under the sheet's overlay; a click from the page's own
  // script reaches it, as a status event would reach the state.
  await page.evaluate(() =>
    document
      .querySelector('[data-service-id="frontend"] [data-action="stop"]')
      .click(),
  );
  await page.waitForFunction(
    () =>
      document.querySelector(
        '[data-service-id="frontend"] [data-slot="node-status"]',
      )?.textContent === "Stopped",
  );
  assert.equal(await field("Service name").inputValue(), "Storefront");
  assert.equal(await command(2).inputValue(), "bun run dev --turbo");
  await sheet().getByRole("button", { name: "Save changes" }).click();
  await sheet().waitFor({ state: "detached" });
  await page.getByText("Storefront updated").waitFor();
  assert.equal(
    await card("frontend").locator('[data-slot="node-title"]').textContent(),
    "Storefront",
  );
  // The save kept the status the card showed.
  assert.equal(
    await card("frontend").locator('[data-slot="node-status"]').textContent(),
    "Stopped",
  );
});

test("deleting the selected service closes the sheet and removes its node and log entries", async () => {
  await page.evaluate(() =>
    window.__KELDORA_LOGS__.deliver([
      {
        projectId: "tindrake",
        serviceId: "ledger",
        command: "bun dev",
        commandIndex: 0,
        totalCommands: 1,
        stream: "stdout",
        line: "ledger-line-before-delete",
      },
    ]),
  );
  // The view is still on Storefront, which can leave Ledger below the window: brought back into
  // view the way a user would, then clicked once it has stopped moving.
  await page.getByRole("button", { name: "Fit all nodes in view" }).click();
  await settled(card("ledger"));
  await card("ledger").click();
  await sheet().waitFor();
  await sheet().getByRole("button", { name: "Delete" }).click();
  const confirm = page.locator('[data-slot="delete-service-dialog"]');
  assert.equal(
    await confirm.getByRole("heading").textContent(),
    "Delete Ledger?",
  );
  await confirm.getByRole("button", { name: "Delete service" }).click();
  await sheet().waitFor({ state: "detached" });
  await page.getByText("Ledger deleted").waitFor();
  assert.equal(await card("ledger").count(), 0);
  assert.equal(
    await page.locator('[data-slot="service-node"][data-active]').count(),
    0,
  );
  // A new service of the same name gets the same id: it must start without the old lines.
  await openNewService();
  await field("Service name").fill("Ledger");
  await command(1).fill("bun dev");
  await sheet().getByRole("button", { name: "Add service" }).click();
  await card("ledger").waitFor();
  await page.evaluate(() => window.__KELDORA_LOGS__.open("ledger"));
  await page
    .locator('[data-slot="service-logs-panel"][data-ready="true"]')
    .waitFor();
  const lines = await page.evaluate(() => window.__KELDORA_LOGS__.lines());
  assert.ok(
    !lines.some((line) => line.includes("ledger-line-before-delete")),
    lines.join("\n"),
  );
  await session.screenshot("sheet-demo");
});

test("the sheet's work logged no errors", () => {
  const errors = session.consoleErrors.filter(
    (text) => !text.includes("404 (Not Found)"),
  );
  assert.deepEqual(errors, []);
});
