// The log panel against the real core: keldora in web mode on a fresh database, a service
// started from the page, its lines shown in the panel as the service prints them.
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

let dir;
let session;
let page;
let consoleErrors;

before(async () => {
  checkKeldora();
  dir = await mkdtemp(join(tmpdir(), "keldora-ui-logs-"));
  const dataDir = join(dir, "data");
  const project = keldoraCall(dataDir, "create_project", {
    payload: { name: "Log Check" },
  });
  // Three numbered lines, then one more once the test creates the file "go".
  keldoraCall(dataDir, "create_service", {
    payload: {
      projectId: project.project.id,
      name: "counter",
      commands: [
        `bash -c 'for i in 1 2 3; do echo "count $i"; done; while [ ! -e go ]; do sleep 0.05; done; echo "count 4"; exec sleep 30'`,
      ],
      directory: dir,
    },
  });
  // Two lines and an exit, run twice before the page is reloaded.
  const history = keldoraCall(dataDir, "create_project", {
    payload: { name: "History Check" },
  });
  keldoraCall(dataDir, "create_service", {
    payload: {
      projectId: history.project.id,
      name: "printer",
      commands: [`bash -c 'echo "printed A"; echo "printed B"'`],
      directory: dir,
    },
  });
  // Past one page of the "All services" view, with two lines on stderr at the end. Lines of the
  // two streams are numbered as each is read, so the pause makes sure stdout's are read first.
  keldoraCall(dataDir, "create_service", {
    payload: {
      projectId: history.project.id,
      name: "chatter",
      commands: [
        `bash -c 'for i in $(seq 1 1500); do echo "out $i"; done; sleep 0.3; echo "err 1" >&2; echo "err 2" >&2'`,
      ],
      directory: dir,
    },
  });
  // Services run in a login shell that sources the user's rc file; a home of its own keeps the
  // test's output free of whatever that file does.
  process.env.HOME = dir;
  session = await openCorePage(dataDir);
  ({ page, consoleErrors } = session);
});

after(async () => {
  await session?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const launchStop = () => page.locator('[data-slot="launch-stop"]');
const terminalLines = () =>
  page.evaluate(() => window.__KELDORA_LOGS__.lines());

test("a running service's numbered lines show in the panel as it prints them", async () => {
  await page.getByRole("button", { name: "Enter Log Check" }).click();
  const entry = page.locator(
    '[data-slot="sidebar-services"] [data-service-id]',
  );
  await entry.waitFor();
  const serviceId = await entry.getAttribute("data-service-id");
  await page.evaluate((id) => window.__KELDORA_LOGS__.open(id), serviceId);
  await page
    .locator('[data-slot="service-logs-panel"][data-ready="true"]')
    .waitFor();
  assert.deepEqual(await terminalLines(), ["Waiting for output..."]);

  await launchStop().click();
  await page.waitForFunction(() =>
    window.__KELDORA_LOGS__.lines().includes("count 3"),
  );
  const early = await terminalLines();
  assert.deepEqual(
    early.filter((line) => line.startsWith("count")),
    ["count 1", "count 2", "count 3"],
    early.join("\n"),
  );

  await writeFile(join(dir, "go"), "");
  await page.waitForFunction(() =>
    window.__KELDORA_LOGS__.lines().includes("count 4"),
  );
  const lines = await terminalLines();
  assert.deepEqual(
    lines.filter((line) => line.startsWith("count")),
    ["count 1", "count 2", "count 3", "count 4"],
  );

  await launchStop().click();
  await page.waitForFunction(
    () =>
      document.querySelector('[data-slot="launch-stop"]').textContent.trim() ===
      "Launch",
  );
});

test("after a reload the panel shows what earlier runs printed, run by run", async () => {
  await page.reload();
  await page.getByRole("button", { name: "Enter History Check" }).click();
  const entry = page.locator(
    '[data-slot="sidebar-services"] [data-service-id="printer"]',
  );
  await entry.waitFor();
  const serviceId = "printer";
  await page.evaluate((id) => window.__KELDORA_LOGS__.open(id), serviceId);
  await page
    .locator('[data-slot="service-logs-panel"][data-ready="true"]')
    .waitFor();
  const printed = async () =>
    (await terminalLines()).filter(
      (line) => line.startsWith("printed") || line === "earlier run",
    );
  for (let run = 1; run <= 2; run++) {
    await page.waitForFunction(
      () =>
        document
          .querySelector('[data-slot="launch-stop"]')
          ?.textContent.trim() === "Launch",
    );
    await launchStop().click();
    await page.waitForFunction(
      (count) =>
        window.__KELDORA_LOGS__.lines().filter((line) => line === "printed B")
          .length === count,
      run,
    );
  }
  const expected = [
    "printed A",
    "printed B",
    "earlier run",
    "printed A",
    "printed B",
  ];
  assert.deepEqual(await printed(), expected);

  await page.reload();
  await page.getByRole("button", { name: "Enter History Check" }).click();
  await entry.waitFor();
  await page.evaluate((id) => window.__KELDORA_LOGS__.open(id), serviceId);
  await page.waitForFunction(() =>
    window.__KELDORA_LOGS__.lines().includes("earlier run"),
  );
  assert.deepEqual(await printed(), expected);
});

test("All services reads older pages at the top and keeps stderr alone when asked", async () => {
  // The earlier test waited for the printer only: the chatter's second run may still be going,
  // or its last lines still on their way to the store, and the view reads the store.
  await page.waitForFunction(async () => {
    const projectId = (
      await window.__KELDORA_BRIDGE__.invoke("get_project_options")
    ).find((option) => option.project.name === "History Check").project.id;
    const stored = await window.__KELDORA_BRIDGE__.invoke("query_logs", {
      projectId,
      serviceIds: ["chatter"],
      grep: "^(out|err) ",
      regex: true,
      limit: 1,
    });
    return stored.total === 2 * 1502;
  });
  const panel = page.locator('[data-slot="service-logs-panel"]');
  await panel.getByRole("tab", { name: "All services" }).click();
  const rows = () =>
    page
      .locator('[data-slot="all-logs-line"]')
      .evaluateAll((found) =>
        found.map(
          (row) =>
            `${row.querySelector('[data-slot="all-logs-service"]').textContent}: ${row.querySelector('[data-slot="all-logs-text"]').textContent}`,
        ),
      );
  // Two runs of both services: the newest 1,000 lines first, the older ones once scrolled to.
  await page.waitForFunction(
    () =>
      document.querySelectorAll('[data-slot="all-logs-line"]').length === 1000,
  );
  const printed = (lines) =>
    lines.filter((line) => /^chatter: (out|err) /.test(line));
  // (stdout and stderr are read apart: their lines are numbered as read.)
  const newest = printed(await rows());
  assert.ok(
    newest.includes("chatter: out 1500") && newest.includes("chatter: err 2"),
    `${newest.length} lines: ${newest.slice(0, 3).join(" | ")} … ${newest.slice(-5).join(" | ")}`,
  );
  await page
    .locator('[data-slot="all-logs-lines"]')
    .evaluate((element) => (element.scrollTop = 0));
  await page.waitForFunction(
    () =>
      document.querySelectorAll('[data-slot="all-logs-line"]').length > 1000,
  );
  const lines = await rows();
  const outs = printed(lines).filter((line) => line.startsWith("chatter: out"));
  assert.deepEqual(outs.slice(-1502, -1500).concat(outs.slice(-2)), [
    "chatter: out 1499",
    "chatter: out 1500",
    "chatter: out 1499",
    "chatter: out 1500",
  ]);

  await panel.getByLabel("stderr only").check();
  await page.waitForFunction(
    () => document.querySelectorAll('[data-slot="all-logs-line"]').length === 4,
  );
  assert.deepEqual(await rows(), [
    "chatter: err 1",
    "chatter: err 2",
    "chatter: err 1",
    "chatter: err 2",
  ]);
});

test("the page logged no errors", () => {
  assert.deepEqual(
    consoleErrors.filter((text) => !text.includes("404 (Not Found)")),
    [],
  );
});
