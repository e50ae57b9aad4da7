// The service canvas against the real core: keldora in web mode on a fresh database, its page in
// headless Chromium. Services are real shell commands; their cards follow the core's events.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import {
  checkKeldora,
  keldoraCall,
  openCorePage,
} from "./support/core-server.mjs";

// Simple commands (one program and its arguments) so that they run the same whether the launch
// script execs them or hands them to the shell.
const LOOP =
  "bash -c 'for i in $(seq 1 100000); do echo line $i; sleep 0.1; done'";
const SLOW_SETUP = "sleep 20";
const BROKEN_SETUP = "ls /nonexistent-keldora-setup";

let dir;
let session;
let page;
let projectId;
const ids = {};

before(async () => {
  checkKeldora();
  dir = await mkdtemp(join(tmpdir(), "keldora-ui-canvas-"));
  const dataDir = join(dir, "data");
  projectId = keldoraCall(dataDir, "create_project", {
    payload: { name: "Canvas Check" },
  }).project.id;
  const services = [
    ["api", [LOOP], "3000"],
    ["web", [SLOW_SETUP, "sleep 30"], undefined],
    ["worker", [BROKEN_SETUP, "sleep 30"], undefined],
  ];
  for (const [name, commands, port] of services) {
    const created = keldoraCall(dataDir, "create_service", {
      payload: {
        projectId,
        name,
        commands,
        directory: dir,
        ...(port && { port }),
      },
    });
    ids[name] = created.id;
  }
  session = await openCorePage(dataDir);
  ({ page } = session);
});

after(async () => {
  await session?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const card = (name) =>
  page.locator(`[data-slot="service-node"][data-service-id="${ids[name]}"]`);
const badge = (name) => card(name).locator('[data-slot="node-status"]');
const action = (name, id) => card(name).locator(`[data-action="${id}"]`);

async function openProject() {
  await page
    .locator(`[data-slot="project-card"][data-project-id="${projectId}"]`)
    .getByRole("button", { name: "Enter Canvas Check" })
    .click();
  await card("worker").waitFor();
}

async function layout() {
  return page.$$eval(".react-flow__node", (nodes) =>
    nodes.map((n) => {
      const [, x, y] = /translate\((-?[\d.]+)px,\s*(-?[\d.]+)px\)/.exec(
        n.style.transform,
      );
      return [
        Number(x),
        Number(y),
        n.querySelector("[data-theme-id]").dataset.themeId,
      ];
    }),
  );
}

async function enabled(name) {
  const entries = [];
  for (const id of ["start", "stop", "logs", "open"]) {
    entries.push([id, await action(name, id).isEnabled()]);
  }
  return Object.fromEntries(entries);
}

async function waitForBadge(name, text) {
  await page.waitForFunction(
    ([selector, wanted]) =>
      document.querySelector(selector)?.textContent === wanted,
    [`[data-service-id="${ids[name]}"] [data-slot="node-status"]`, text],
    { timeout: 20_000 },
  );
}

test("new services take places side by side and distinct colours, and keep them after a reload", async () => {
  await openProject();
  const first = await layout();
  // No dependencies: one layer, a card's width (280) and more apart.
  assert.equal(new Set(first.map(([, y]) => y)).size, 1, JSON.stringify(first));
  const xs = first.map(([x]) => x).sort((a, b) => a - b);
  for (let i = 1; i < xs.length; i++)
    assert.ok(xs[i] - xs[i - 1] >= 280, String(xs));
  const themes = first.map(([, , theme]) => theme);
  assert.equal(new Set(themes).size, 3, String(themes));
  assert.ok(!themes.includes("slate"), String(themes));
  assert.equal(await page.locator(".react-flow__edge").count(), 0);

  await page.reload();
  await openProject();
  assert.deepEqual(await layout(), first);
});

test("a looping service goes Running on its card with what it costs, opens its port, and Stop turns it Stopped", async () => {
  assert.deepEqual(await enabled("api"), {
    start: true,
    stop: false,
    logs: true,
    open: false,
  });
  await action("api", "start").click();
  await waitForBadge("api", "Running");
  // What it costs, read every 2 s while it runs (it listens on no port).
  const usage = card("api").locator('[data-slot="node-usage"]');
  await usage
    .filter({ hasText: /^CPU \d+% · \d+ MiB$/ })
    .waitFor({ timeout: 10_000 });
  assert.deepEqual(await enabled("api"), {
    start: false,
    stop: true,
    logs: true,
    open: true,
  });

  const opened = page
    .context()
    .waitForEvent("request", (request) =>
      request.url().startsWith("http://localhost:3000"),
    );
  await action("api", "open").click();
  await page
    .getByText("http://localhost:3000", { exact: true })
    .first()
    .waitFor();
  assert.equal((await opened).url(), "http://localhost:3000/");
  for (const extra of page.context().pages().slice(1)) await extra.close();

  await action("api", "stop").click();
  await waitForBadge("api", "Stopped");
  await usage.waitFor({ state: "detached" });
});

test("Restart from the palette ends the run and starts another", async () => {
  await action("api", "start").click();
  await waitForBadge("api", "Running");
  const palette = page.locator('[data-slot="command-palette"]');
  const run = async (label) => {
    await page.locator("body").press("Control+k");
    await palette.getByRole("combobox").fill(label);
    await palette.getByRole("option", { name: label, exact: true }).click();
    await palette.waitFor({ state: "detached" });
  };
  // Each new run's lines follow the last run's after an "earlier run" divider.
  const dividers = () =>
    page.evaluate(
      () =>
        window.__KELDORA_LOGS__
          .lines()
          .filter((line) => line.includes("earlier run")).length,
    );
  await page.evaluate((id) => window.__KELDORA_LOGS__.open(id), ids.api);
  await page.waitForFunction(() =>
    window.__KELDORA_LOGS__.lines().some((line) => line.includes("line 1")),
  );
  const before = await dividers();
  await run("Restart api");
  await page.waitForFunction(
    (count) =>
      window.__KELDORA_LOGS__
        .lines()
        .filter((line) => line.includes("earlier run")).length > count,
    before,
    { timeout: 15_000 },
  );
  await waitForBadge("api", "Running");
  await page
    .locator('[data-slot="service-logs-panel"]')
    .getByRole("button", { name: "Close terminal" })
    .click();
  await run("Stop api");
  await waitForBadge("api", "Stopped");
});

// In this core a setup command's end is not reported yet (the chain shows "→ [1 of 2] …" and
// then nothing), so the card stays "Starting"; kept as a to-do until the runner reports it.
test("Start after a failing setup command shows the error status", async () => {
  await action("worker", "start").click();
  await waitForBadge("worker", "Degraded");
  await page.getByText("worker degraded").first().waitFor();
  await page
    .getByText("Command `ls /nonexistent-keldora-setup` failed")
    .first()
    .waitFor();
  assert.deepEqual(await enabled("worker"), {
    start: true,
    stop: true,
    logs: true,
    open: false,
  });
  // The failing command's own output is in the log panel.
  await action("worker", "logs").click();
  await page.waitForFunction(() =>
    window.__KELDORA_LOGS__
      .lines()
      .some((line) => line.includes("/nonexistent-keldora-setup")),
  );
  const logsPanel = page.locator('[data-slot="service-logs-panel"]');
  await logsPanel.getByRole("button", { name: "Close terminal" }).click();
  await logsPanel.waitFor({ state: "detached" });
});

test("a long setup command shows the service starting with Start and Stop held", async () => {
  await action("web", "start").click();
  await waitForBadge("web", "Starting");
  // Well after the core's first status event ("Starting service...") has arrived.
  await page.waitForTimeout(1500);
  assert.equal(await badge("web").textContent(), "Starting");
  assert.deepEqual(await enabled("web"), {
    start: false,
    stop: false,
    logs: true,
    open: false,
  });
});

test("an edge drawn between two cards is stored, survives a reload, and goes when deleted", async () => {
  const edgeId = `${ids.api}->${ids.worker}`;
  const edge = page.locator(`.react-flow__edge[data-id="${edgeId}"]`);
  const dependsOn = () =>
    page.evaluate(
      async ([project, service]) => {
        const { project: record } = await window.__KELDORA_BRIDGE__.invoke(
          "get_project",
          { projectId: project },
        );
        return record.services.find((s) => s.id === service).dependsOn;
      },
      [projectId, ids.api],
    );

  // From api's lower handle to worker's upper one: api comes to depend on worker.
  const from = await card("api")
    .locator(".react-flow__handle-bottom")
    .boundingBox();
  const to = await card("worker")
    .locator(".react-flow__handle-top")
    .boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(to.x + to.width / 2, to.y + to.height / 2, {
    steps: 12,
  });
  await page.mouse.up();
  await edge.waitFor();

  await page.reload();
  await openProject();
  await edge.waitFor();
  assert.deepEqual(await dependsOn(), [ids.worker]);

  // The edge runs behind the middle card: selected from the keyboard rather than by a click.
  await edge.focus();
  await page.keyboard.press("Enter");
  await page.locator(`[data-edge-remove="${edgeId}"]`).waitFor();
  await page.keyboard.press("Delete");
  await edge.waitFor({ state: "detached" });

  await page.reload();
  await openProject();
  assert.equal(await page.locator(".react-flow__edge").count(), 0);
  assert.deepEqual(await dependsOn(), []);
});
