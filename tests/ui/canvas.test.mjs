// The service canvas in demo mode, in headless Chromium: the demonstration project's layout,
// a dragged node that keeps its place across the periodic save and a reload, the card
// actions, and dependencies drawn and removed as edges.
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

const node = (id) => page.locator(`.react-flow__node[data-id="${id}"]`);
const card = (id) =>
  page.locator(`[data-slot="service-node"][data-service-id="${id}"]`);
const action = (id, name) => card(id).locator(`[data-action="${name}"]`);

/** The drawn edges, by id, with their strokes. */
async function edges() {
  const list = await page.$$eval(".react-flow__edge", (all) =>
    all.map((edge) => [
      edge.dataset.id,
      edge.querySelector(".service-edge-path").style.stroke,
    ]),
  );
  return list.sort();
}

async function openTindrake() {
  await page
    .locator('[data-slot="project-card"][data-project-id="tindrake"]')
    .getByRole("button", { name: "Enter Tindrake" })
    .click();
  await card("db").waitFor();
  // The cards take their places once the canvas has fitted them into view.
  await page
    .locator('[data-slot="service-canvas"]:not([data-fitting])')
    .waitFor();
}

/** Every node's place in canvas units (from the widget's transform) and its theme. */
async function layout() {
  return page.$$eval(".react-flow__node", (nodes) =>
    Object.fromEntries(
      nodes.map((n) => {
        const [, x, y] = /translate\((-?[\d.]+)px,\s*(-?[\d.]+)px\)/.exec(
          n.style.transform,
        );
        const theme = n.querySelector('[data-slot="service-node"]').dataset
          .themeId;
        return [n.dataset.id, [Number(x), Number(y), theme]];
      }),
    ),
  );
}

test("the demonstration project shows four themed nodes at their places and three edges", async () => {
  const hydrated = page.waitForEvent("console", (m) =>
    m
      .text()
      .startsWith(
        '[Keldora][Canvas] Hydrated node positions for project "tindrake"',
      ),
  );
  await openTindrake();
  assert.deepEqual(await layout(), {
    frontend: [-180, -200, "violet"],
    backend: [140, -40, "jade"],
    storage: [320, 220, "amber"],
    db: [-360, 220, "ocean"],
  });
  assert.deepEqual(await edges(), [
    ["backend->db", 'url("#edge-gradient-cyan")'],
    ["backend->storage", 'url("#edge-gradient-emerald")'],
    ["frontend->backend", 'url("#edge-gradient-indigo")'],
  ]);
  assert.match(
    (await hydrated).text(),
    /\n {2}frontend: x=-180\.00, y=-200\.00/,
  );
  // The chips: port and chain; db's port is text.
  assert.equal(
    await card("frontend").locator('[data-slot="node-port"]').textContent(),
    "Port 3000",
  );
  assert.equal(
    await card("frontend").locator('[data-slot="node-commands"]').textContent(),
    "bun install → bun dev",
  );
  assert.equal(
    await card("db").locator('[data-slot="node-port"]').textContent(),
    "Port CONVEX",
  );
  await page.waitForTimeout(500);
  await session.screenshot("canvas-demo");
});

test("card actions follow the service's status", async () => {
  const enabled = async (id) =>
    Object.fromEntries(
      await Promise.all(
        ["start", "stop", "logs", "open"].map(async (name) => [
          name,
          await action(id, name).isEnabled(),
        ]),
      ),
    );
  const rows = [
    // service, its demo status, buttons enabled
    ["backend", { start: true, stop: false, logs: true, open: false }],
    ["frontend", { start: false, stop: true, logs: true, open: true }],
  ];
  for (const [id, expected] of rows)
    assert.deepEqual(await enabled(id), expected, id);

  await action("backend", "logs").click();
  // The card shows its selection a render after the click.
  await page
    .locator(
      '[data-slot="service-node"][data-service-id="backend"][data-active="true"]',
    )
    .waitFor();
  // Logs opens the log panel; closed again so that it covers no card below.
  const logsPanel = page.locator('[data-slot="service-logs-panel"]');
  await logsPanel.waitFor();
  await logsPanel.getByRole("button", { name: "Close terminal" }).click();
  await logsPanel.waitFor({ state: "detached" });

  const opened = page
    .context()
    .waitForEvent("request", (request) =>
      request.url().startsWith("http://localhost:3000"),
    );
  await action("frontend", "open").click();
  await page.getByText("http://localhost:3000", { exact: true }).waitFor();
  assert.equal((await opened).url(), "http://localhost:3000/");
  for (const extra of page.context().pages().slice(1)) await extra.close();

  await action("backend", "start").click();
  await page.waitForFunction(
    () =>
      document.querySelector(
        '[data-service-id="backend"] [data-slot="node-status"]',
      )?.textContent === "Running",
  );
  assert.deepEqual(await enabled("backend"), {
    start: false,
    stop: true,
    logs: true,
    open: true,
  });
});

test("a dragged node keeps its place after the periodic save and a reload", async () => {
  const before = (await layout()).storage;
  const box = await card("storage")
    .locator('[data-slot="node-title"]')
    .boundingBox();
  const lines = [];
  const collect = (message) => lines.push(message.text());
  page.on("console", collect);
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(
    box.x + box.width / 2 + 60,
    box.y + box.height / 2 + 40,
    { steps: 8 },
  );
  await page.mouse.up();
  await page.waitForTimeout(300);
  const moved = (await layout()).storage;
  assert.notDeepEqual(moved.slice(0, 2), before.slice(0, 2));
  // A save can fall in the middle of the drag; the one after it stores where the node ended.
  const where = `  storage: x=${moved[0].toFixed(2)}, y=${moved[1].toFixed(2)}`;
  const stored = (line) =>
    line.startsWith(
      '[Keldora][Canvas] Saved 4 node positions for project "tindrake"',
    ) && line.includes(where);
  for (let waited = 0; !lines.some(stored); waited += 100) {
    assert.ok(waited < 15_000, `no save of the new place\n${lines.join("\n")}`);
    await page.waitForTimeout(100);
  }
  page.off("console", collect);

  await page.reload();
  await openTindrake();
  assert.deepEqual((await layout()).storage, moved);
});

test("an edge drawn from one card to another adds a dependency, and Delete removes it", async () => {
  // From frontend's lower handle to db's upper one: frontend comes to depend on db too.
  const edge = page.locator('.react-flow__edge[data-id="frontend->db"]');
  const from = await node("frontend")
    .locator(".react-flow__handle-bottom")
    .boundingBox();
  const to = await node("db").locator(".react-flow__handle-top").boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, {
    steps: 12,
  });
  await page.mouse.up();
  await edge.waitFor();
  // The edge takes the dependent card's colour.
  assert.deepEqual(
    (await edges()).find(([id]) => id === "frontend->db"),
    ["frontend->db", 'url("#edge-gradient-violet")'],
  );

  // Stored, not only drawn: back to the projects and in again reads the project anew.
  await page.locator('[data-slot="project-menu-trigger"]').click();
  await page.getByRole("menuitem", { name: "Projects" }).click();
  await openTindrake();
  await edge.waitFor();

  // Closing the cycle db → frontend → db is refused with its name.
  const sheet = page.locator('[data-slot="service-sheet"]');
  await card("db").locator('[data-slot="node-title"]').click();
  // A click rather than check(): the box is to stay as it was.
  await sheet.getByLabel("Frontend (Next.js)").click();
  await page
    .getByText("Database (Convex) → Frontend (Next.js) → Database (Convex)")
    .waitFor();
  assert.equal(await sheet.getByLabel("Frontend (Next.js)").isChecked(), false);
  await page.keyboard.press("Escape");
  await sheet.waitFor({ state: "detached" });

  // Selected, the edge offers its × as well; Delete does the same.
  await edge.click();
  await page.locator('[data-edge-remove="frontend->db"]').waitFor();
  await page.keyboard.press("Delete");
  await edge.waitFor({ state: "detached" });
  assert.deepEqual(
    (await edges()).map(([id]) => id),
    ["backend->db", "backend->storage", "frontend->backend"],
  );
});
