// The service log panel on the built page in demo mode, in headless Chromium. Lines reach the
// page through its log hook as deliveries of service-log events, the way the core sends them.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openPageSession } from "./support/page-session.mjs";

let session;
let page;

before(async () => {
  session = await openPageSession();
  page = session.page;
  await session.page
    .context()
    .grantPermissions(["clipboard-read", "clipboard-write"], {
      origin: session.server.url,
    });
  await page
    .locator('[data-slot="project-card"][data-project-id="tindrake"]')
    .getByRole("button", { name: "Enter Tindrake" })
    .click();
  await page.locator('[data-slot="app-header"]').waitFor();
});

after(async () => {
  await session?.close();
});

const panel = () => page.locator('[data-slot="service-logs-panel"]');
const body = () => page.locator('[data-slot="logs-body"]');

async function openLogs(serviceId) {
  await page.evaluate((id) => window.__KELDORA_LOGS__.open(id), serviceId);
  await page
    .locator(`[data-slot="service-logs-panel"][data-ready="true"]`)
    .waitFor();
}

async function closeLogs() {
  await panel().getByRole("button", { name: "Close terminal" }).click();
  await panel().waitFor({ state: "detached" });
}

/** Delivers lines of one service, in deliveries of `perDelivery` events. */
async function deliver(
  serviceId,
  lines,
  { stream = "stdout", command = "bun dev", perDelivery = lines.length } = {},
) {
  await page.evaluate(
    ({ serviceId, lines, stream, command, perDelivery }) => {
      for (let i = 0; i < lines.length; i += perDelivery) {
        window.__KELDORA_LOGS__.deliver(
          lines.slice(i, i + perDelivery).map((line) => ({
            projectId: "tindrake",
            serviceId,
            command,
            commandIndex: 0,
            totalCommands: 1,
            stream,
            line,
          })),
        );
      }
    },
    { serviceId, lines, stream, command, perDelivery },
  );
}

const terminalLines = () =>
  page.evaluate(() => window.__KELDORA_LOGS__.lines());

/** Waits until the terminal's last line is `last`, then gives all its lines. */
async function linesEndingWith(last) {
  await page.waitForFunction(
    (text) => window.__KELDORA_LOGS__.lines().at(-1) === text,
    last,
  );
  return terminalLines();
}

test("the header shows the service and the buttons with their labels", async () => {
  await openLogs("backend");
  assert.equal(
    await panel().locator('[data-slot="logs-service-name"]').textContent(),
    "Backend (FastAPI)",
  );
  const labels = await panel()
    .getByRole("button")
    .evaluateAll((buttons) =>
      buttons.map((button) => button.getAttribute("aria-label")),
    );
  assert.deepEqual(labels, [
    "Close",
    "Clear",
    "Maximize",
    "Clear terminal output",
    "Copy terminal output",
    "Expand terminal",
    "Close terminal",
  ]);
  await panel().getByRole("separator", { name: "Resize terminal" }).waitFor();
  await panel()
    .getByRole("searchbox", { name: "Search terminal output" })
    .waitFor();
  // The stored lines of the demonstration data, marked as no run's output.
  assert.deepEqual(await terminalLines(), [
    "demonstration lines, not output of a real run",
    "[08:58:12] uvicorn import graph ready but service stopped",
    "[08:59:47] Last successful deploy: 2025-10-23T22:17:01Z",
    "[09:01:03] Task runner drained 0 active jobs",
    "[09:04:55] Warning: queue backlog detected (degraded)",
  ]);
  await session.screenshot("logs-panel");
});

test("clearing leaves the note; copying then copies nothing; one line then shows alone", async () => {
  await panel().getByRole("button", { name: "Clear", exact: true }).click();
  assert.deepEqual(await linesEndingWith("Terminal cleared."), [
    "Terminal cleared.",
  ]);
  await page.evaluate(() => navigator.clipboard.writeText("stale"));
  await panel().getByRole("button", { name: "Copy terminal output" }).click();
  await page.getByText("Logs copied to clipboard").waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "");

  await deliver("backend", ["first after clear"]);
  assert.deepEqual(await linesEndingWith("first after clear"), [
    "first after clear",
  ]);
});

test("a service without entries waits for output until its first line", async () => {
  await panel().getByRole("button", { name: "Clear terminal output" }).click();
  await closeLogs();
  await openLogs("backend");
  assert.deepEqual(await terminalLines(), ["Waiting for output..."]);
  await deliver("backend", ["hello"]);
  assert.deepEqual(await linesEndingWith("hello"), ["hello"]);
});

test("1,500 lines written while open all show; after reopening the newest 1,000", async () => {
  const lines = Array.from({ length: 1500 }, (_, i) => `burst ${i + 1}`);
  // Small deliveries, then one larger than the cap: every line is written once either way.
  await deliver("backend", lines.slice(0, 300), { perDelivery: 7 });
  await deliver("backend", lines.slice(300));
  assert.deepEqual(await linesEndingWith("burst 1500"), ["hello", ...lines]);
  await closeLogs();
  await openLogs("backend");
  assert.deepEqual(await terminalLines(), lines.slice(500));
});

test("the terminal keeps no more rows than twice the entries the list holds", async () => {
  const lines = Array.from({ length: 6000 }, (_, i) => `flood ${i + 1}`);
  await deliver("backend", lines, { perDelivery: 500 });
  const shown = await linesEndingWith("flood 6000");
  const rows = await page.evaluate(
    () =>
      document.querySelector('[data-slot="logs-terminal"] .xterm-rows')
        .childElementCount,
  );
  // The screen's rows below 2,000 of scroll-back, the newest lines all there.
  assert.ok(shown.length <= 2000 + rows, `${shown.length} rows`);
  assert.deepEqual(shown.slice(-2000), lines.slice(-2000));
});

test("status notes are grey; a service's own colours are its own", async () => {
  await deliver("backend", ["Status changed to RUNNING"], { stream: "system" });
  await deliver("backend", ["\x1b[31mboom\x1b[0m on stderr"], {
    stream: "stderr",
  });
  // The rows on screen, once both lines are drawn: the text and the colour classes of its spans.
  const colours = await (
    await page.waitForFunction(() => {
      const rows = Array.from(
        document.querySelectorAll(
          '[data-slot="logs-terminal"] .xterm-rows > div',
        ),
      ).filter((row) => /Status changed|boom/.test(row.textContent));
      if (rows.length < 2) return undefined;
      return Object.fromEntries(
        rows.map((row) => [
          row.textContent.trim(),
          Array.from(row.querySelectorAll("span"), (span) =>
            Array.from(span.classList).find((name) =>
              name.startsWith("xterm-fg-"),
            ),
          ).filter(Boolean),
        ]),
      );
    })
  ).jsonValue();
  // Palette colour 8 is bright black, the grey of ANSI 90; 1 is red.
  assert.deepEqual(colours, {
    "Status changed to RUNNING": ["xterm-fg-8"],
    "boom on stderr": ["xterm-fg-1"],
  });
});

test("copy gives each entry as [time][STREAM] command › message", async () => {
  await panel().getByRole("button", { name: "Clear terminal output" }).click();
  await deliver("backend", ["compiled in 42ms"], { command: "bun dev" });
  await deliver("backend", ["Status changed to STOPPED"], {
    stream: "system",
    command: "",
  });
  await linesEndingWith("Status changed to STOPPED");
  await panel().getByRole("button", { name: "Copy terminal output" }).click();
  const copied = (
    await page.evaluate(() => navigator.clipboard.readText())
  ).split("\n");
  assert.equal(copied.length, 2, copied.join("\n"));
  assert.match(
    copied[0],
    /^\[\d\d:\d\d:\d\d\]\[STDOUT\] bun dev › compiled in 42ms$/,
  );
  assert.match(
    copied[1],
    /^\[\d\d:\d\d:\d\d\]\[SYSTEM\] Status changed to STOPPED$/,
  );
});

test("search counts matches, moves with Enter and Shift+Enter, and Escape leaves it", async () => {
  await deliver("backend", ["alpha one", "beta", "alpha two", "alpha three"]);
  await linesEndingWith("alpha three");
  const field = panel().getByRole("searchbox", {
    name: "Search terminal output",
  });
  const counter = panel().locator('[data-slot="search-counter"]');

  await field.fill("no such text");
  await page.waitForFunction(
    () =>
      document.querySelector('[data-slot="search-counter"]')?.textContent ===
      "0/0",
  );

  await field.fill("alpha");
  await page.waitForFunction(() =>
    /^[1-3]\/3$/.test(
      document.querySelector('[data-slot="search-counter"]')?.textContent,
    ),
  );
  const first = await counter.textContent();
  await field.press("Enter");
  await page.waitForFunction(
    (before) =>
      document.querySelector('[data-slot="search-counter"]').textContent !==
      before,
    first,
  );
  const second = await counter.textContent();
  await field.press("Shift+Enter");
  await page.waitForFunction(
    (before) =>
      document.querySelector('[data-slot="search-counter"]').textContent ===
      before,
    first,
  );
  assert.notEqual(first, second);
  await panel().getByRole("button", { name: "Next match" }).waitFor();
  await panel().getByRole("button", { name: "Previous match" }).waitFor();

  await field.press("Escape");
  assert.equal(await field.inputValue(), "");
  assert.equal(await counter.count(), 0);
  assert.equal(
    await field.evaluate((element) => element === document.activeElement),
    false,
  );
});

/** The body's height once it has settled on `expected` (or, after a while, whatever it is). */
async function bodyHeight(expected) {
  let height;
  for (let waited = 0; waited < 3000; waited += 50) {
    height = (await body().boundingBox()).height;
    if (height === expected) break;
    await page.waitForTimeout(50);
  }
  return height;
}

test("maximising gives the smaller of 75 % of the window and the window less 5 rem", async () => {
  const expand = panel().getByRole("button", { name: "Expand terminal" });
  await expand.click();
  assert.equal(await bodyHeight(675), 675);
  assert.equal(await panel().getByRole("separator").count(), 0);
  await panel().getByRole("button", { name: "Exit full height" }).click();
  assert.equal(await bodyHeight(280), 280);
});

/** Drags the resize handle to the top of the window; gives the body height after. */
async function dragToTop(expected) {
  const handle = await panel()
    .getByRole("separator", { name: "Resize terminal" })
    .boundingBox();
  await page.mouse.move(
    handle.x + handle.width / 2,
    handle.y + handle.height / 2,
  );
  await page.mouse.down();
  await page.mouse.move(handle.x + handle.width / 2, 0, { steps: 4 });
  await page.mouse.up();
  return bodyHeight(expected);
}

test("dragging the handle keeps the body between 180 px and the window less 160 px, at most 720", async () => {
  for (const [windowHeight, expected] of [
    [900, 720],
    [500, 340],
    [300, 180],
  ]) {
    // Start low, so that the handle is on screen even in the smallest window.
    await page.setViewportSize({ width: 1200, height: 900 });
    await closeLogs();
    await openLogs("backend");
    const handle = await panel().getByRole("separator").boundingBox();
    await page.mouse.move(handle.x + 5, handle.y + 3);
    await page.mouse.down();
    await page.mouse.move(handle.x + 5, 899, { steps: 4 });
    await page.mouse.up();
    assert.equal(await bodyHeight(180), 180);

    await page.setViewportSize({ width: 1200, height: windowHeight });
    assert.equal(await dragToTop(expected), expected, `window ${windowHeight}`);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
});

test("a URL in the output opens in a new tab when clicked", async () => {
  const url = "http://127.0.0.1:9/from-the-logs";
  // Nothing listens there; the browser is told what to answer.
  await page.context().route(url, (route) => route.fulfill({ body: "opened" }));
  if ((await panel().count()) === 0) await openLogs("backend");
  await deliver("backend", [`listening on ${url} now`]);
  await linesEndingWith(`listening on ${url} now`);
  const box = await (
    await page.waitForFunction(() => {
      const row = Array.from(
        document.querySelectorAll(
          '[data-slot="logs-terminal"] .xterm-rows > div',
        ),
      ).find((candidate) => candidate.textContent.includes("from-the-logs"));
      if (!row) return undefined;
      const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.textContent.indexOf("http://");
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(node, at + 3);
        range.setEnd(node, at + 4);
        const rect = range.getBoundingClientRect();
        return { x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 };
      }
      return undefined;
    })
  ).jsonValue();
  await page.mouse.move(box.x, box.y);
  const opened = page.context().waitForEvent("page");
  // The add-on finds links as the pointer rests on them.
  await page.waitForTimeout(300);
  await page.mouse.click(box.x, box.y);
  const tab = await opened;
  await tab.waitForURL(url);
  await tab.close();
});

/** The "All services" view's lines as "service id: text", once they read as `expected`. */
async function mergedLinesBecome(expected) {
  const read = () =>
    page
      .locator('[data-slot="all-logs-line"]')
      .evaluateAll((rows) =>
        rows.map(
          (row) =>
            `${row.dataset.serviceId}: ${row.querySelector('[data-slot="all-logs-text"]').textContent}`,
        ),
      );
  let lines;
  for (let waited = 0; waited < 5000; waited += 50) {
    lines = await read();
    if (JSON.stringify(lines) === JSON.stringify(expected)) break;
    await page.waitForTimeout(50);
  }
  return lines;
}

test("All services shows the project's lines in one order; chips hide and show services", async () => {
  if ((await panel().count()) === 0) await openLogs("backend");
  await panel().getByRole("tab", { name: "All services" }).click();
  const every = [
    "backend: [08:58:12] uvicorn import graph ready but service stopped",
    "backend: [08:59:47] Last successful deploy: 2025-10-23T22:17:01Z",
    "backend: [09:01:03] Task runner drained 0 active jobs",
    "db: [09:03:55] convex dev connected → project: tindrake",
    "db: [09:04:01] Sync: guilds (19 records) in 18ms",
    "db: [09:04:27] Subscription: player-inventory -> 4 listeners",
    "backend: [09:04:55] Warning: queue backlog detected (degraded)",
    "storage: [09:05:19] Docker container minio active (PCIE burst mode)",
    "storage: [09:05:21] Bucket tindrake-artifacts verified",
    "storage: [09:05:48] Uploaded 3 new banner assets",
    "frontend: [09:12:04] Serving Tindrake at http://localhost:3000 🚀",
    "frontend: [09:12:09] Hot reload: inventory/overview.tsx",
    "frontend: [09:12:12] Prefetched player profile payload (46ms)",
    "frontend: [09:12:22] Streaming deck upgrades channel...",
  ];
  assert.deepEqual(await mergedLinesBecome(every), every);
  assert.equal(
    await page
      .locator(
        '[data-slot="all-logs-line"][data-service-id="db"] [data-slot="all-logs-service"]',
      )
      .first()
      .textContent(),
    "Database (Convex)",
  );

  const chip = (name) =>
    panel().locator('[data-slot="service-chip"]', { hasText: name });
  await chip("Backend (FastAPI)").click();
  await chip("Storage (MinIO)").click();
  assert.equal(
    await chip("Backend (FastAPI)").getAttribute("aria-pressed"),
    "false",
  );
  const without = every.filter(
    (line) => !line.startsWith("backend:") && !line.startsWith("storage:"),
  );
  assert.deepEqual(await mergedLinesBecome(without), without);

  await chip("Backend (FastAPI)").click();
  const back = every.filter((line) => !line.startsWith("storage:"));
  assert.deepEqual(await mergedLinesBecome(back), back);
  await session.screenshot("logs-all-services");

  await panel().getByRole("tab", { name: "Backend (FastAPI)" }).click();
  await panel().getByRole("button", { name: "Copy terminal output" }).waitFor();
});

test("All services searches the stored lines by text or pattern, marks matches and counts them", async () => {
  if ((await panel().count()) === 0) await openLogs("backend");
  await panel().getByRole("tab", { name: "All services" }).click();
  const field = panel().getByRole("searchbox", {
    name: "Search all services' output",
  });
  const count = panel().locator('[data-slot="all-search-count"]');
  const countBecomes = (text) =>
    page.waitForFunction(
      (expected) =>
        document.querySelector('[data-slot="all-search-count"]')
          ?.textContent === expected,
      text,
    );

  await field.fill("CONVEX dev");
  await countBecomes("1 of 1");
  assert.deepEqual(
    await mergedLinesBecome([
      "db: [09:03:55] convex dev connected → project: tindrake",
    ]),
    ["db: [09:03:55] convex dev connected → project: tindrake"],
  );
  assert.deepEqual(
    await panel().locator('[data-slot="all-logs-line"] mark').allTextContents(),
    ["convex dev"],
  );

  await panel().getByRole("button", { name: "Regular expression" }).click();
  await field.fill("^\\[09:0[45]:[0-2]");
  await countBecomes("4 of 4");
  assert.deepEqual(
    await panel().locator('[data-slot="all-logs-line"] mark').allTextContents(),
    ["[09:04:0", "[09:04:2", "[09:05:1", "[09:05:2"],
  );

  // A pattern the store cannot use: its reason, quietly, and no lines.
  await field.fill("(unclosed");
  const note = panel().locator('[data-slot="all-logs-note"]');
  await page.waitForFunction(() =>
    document
      .querySelector('[data-slot="all-logs-note"]')
      ?.textContent.startsWith("invalid search pattern: "),
  );
  assert.equal(await panel().locator('[data-slot="all-logs-line"]').count(), 0);
  assert.equal(await count.textContent(), "");
  assert.match(await note.textContent(), /^invalid search pattern: /);

  await field.press("Escape");
  await page.waitForFunction(
    () =>
      document.querySelectorAll('[data-slot="all-logs-line"]').length === 14,
  );
  assert.equal(await count.count(), 0);
  await panel().getByRole("tab", { name: "Backend (FastAPI)" }).click();
});

test("the page logged no errors", () => {
  const errors = session.consoleErrors.filter(
    (text) => !text.includes("404 (Not Found)"),
  );
  assert.deepEqual(errors, []);
});
