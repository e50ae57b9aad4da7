#!/usr/bin/env node
// A burst of service output through web mode into the page with the log panel open: a service
// prints N lines of 80 bytes as fast as it can (bench/runner's log producer), keldora --serve
// runs it, and headless Chromium shows the page it serves. Prints figures; asserts nothing.
//
//   node bench/ui/log_burst.mjs [lines]   (default 100000)
//
// Needs keldora built with the page (scripts/build.sh) and the producer
// (build/bench/runner/runner_log_producer); KELDORA_BIN and KELDORA_LOG_PRODUCER override the
// paths. Figures:
// - lines delivered: service-log events the page received for the service, and how many of
//   them were the core's "lines skipped" notes (sent when the page falls behind);
// - last line on screen: from the start request until the panel's bottom row shows line N;
// - longest main-thread task (PerformanceObserver "longtask"), and how many took over 200 ms;
// - the page's heap after the burst (after a collection);
// - a search of the stored lines in "All services": each keystroke's cost (Event Timing) and
//   the time until the answer's count shows.
import { existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { REPO_ROOT, launchBrowser } from "../../tests/ui/support/browser.mjs";
import {
  checkKeldora,
  keldoraCall,
  serveCore,
} from "../../tests/ui/support/core-server.mjs";

const count = Math.max(1, Number(process.argv[2] ?? 100_000));
const producer =
  process.env.KELDORA_LOG_PRODUCER ??
  join(REPO_ROOT, "build", "bench", "runner", "runner_log_producer");
if (!existsSync(producer))
  throw new Error(`${producer} is missing: build the benchmarks`);
checkKeldora();

const lastLine = `${String(count).padStart(7, "0")}${"x".repeat(72)}`;

const dir = await mkdtemp(join(tmpdir(), "keldora-log-burst-"));
const dataDir = join(dir, "data");
const project = keldoraCall(dataDir, "create_project", {
  payload: { name: "Burst" },
});
keldoraCall(dataDir, "create_service", {
  payload: {
    projectId: project.project.id,
    name: "burst",
    commands: [`bash -c '${producer} ${count}; exec sleep 600'`],
    directory: dir,
  },
});

// The service's login shell sources the user's rc file; a home of its own keeps it out.
process.env.HOME = dir;
const core = await serveCore(dataDir);
const browser = await launchBrowser();
try {
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(120_000);
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries())
        window.__longTasks.push(entry.duration);
    }).observe({ type: "longtask", buffered: true });
  });
  await page.goto(core.url);
  await page.getByRole("button", { name: "Enter Burst" }).click();
  const entry = page.locator(
    '[data-slot="sidebar-services"] [data-service-id]',
  );
  await entry.waitFor();
  const serviceId = await entry.getAttribute("data-service-id");
  await page.evaluate((id) => window.__KELDORA_LOGS__.open(id), serviceId);
  await page
    .locator('[data-slot="service-logs-panel"][data-ready="true"]')
    .waitFor();

  const projectId = project.project.id;
  const result = await page.evaluate(
    async ({ projectId, serviceId, lastLine }) => {
      window.__longTasks.length = 0;
      let delivered = 0;
      let skipped = 0;
      window.__KELDORA_BRIDGE__.listen("service-log", (payload) => {
        if (payload?.serviceId !== serviceId) return;
        delivered++;
        if (payload.stream === "system" && /lines skipped/.test(payload.line))
          skipped++;
      });
      const bottomRow = () => {
        const rows = document.querySelectorAll(
          '[data-slot="logs-terminal"] .xterm-rows > div',
        );
        for (let i = rows.length - 1; i >= 0; i--) {
          const text = rows[i].textContent.trim();
          if (text !== "") return text;
        }
        return "";
      };
      const start = performance.now();
      void window.__KELDORA_BRIDGE__.invoke("start_service", {
        projectId,
        serviceId,
      });
      const shownAt = await new Promise((resolve) => {
        const check = () => {
          if (bottomRow() === lastLine) resolve(performance.now());
          else requestAnimationFrame(check);
        };
        check();
      });
      // A moment for any late deliveries and tasks to be counted.
      await new Promise((resolve) => setTimeout(resolve, 1000));
      return {
        delivered,
        skipped,
        shownMs: shownAt - start,
        endsOnLast: bottomRow() === lastLine,
        longTasks: [...window.__longTasks],
      };
    },
    { projectId, serviceId, lastLine },
  );
  await page.evaluate(
    ({ projectId, serviceId }) =>
      window.__KELDORA_BRIDGE__.invoke("stop_service", {
        projectId,
        serviceId,
      }),
    { projectId, serviceId },
  );

  // What the page holds once the burst is in: the heap after a collection.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("HeapProfiler.collectGarbage");
  const { usedSize } = await cdp.send("Runtime.getHeapUsage");

  // Search over the stored lines in "All services": each keystroke's own cost (Event Timing:
  // from the key to the next frame after its handlers), and the time until the count of the
  // answer shows once typing stops.
  await page.getByRole("tab", { name: "All services" }).click();
  const search = page.getByLabel("Search all services' output");
  await search.waitFor();
  await page.evaluate(() => {
    window.__keys = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries())
        if (
          entry.name === "keydown" ||
          entry.name === "keypress" ||
          entry.name === "input"
        )
          window.__keys.push(entry.duration);
    }).observe({ type: "event", durationThreshold: 16, buffered: false });
  });
  await search.click();
  const typedAt = Date.now();
  await search.pressSequentially("0099", { delay: 60 });
  // The count as first shown: what the answer to the typed text says.
  const shown = await page.waitForFunction(() => {
    const text =
      document.querySelector('[data-slot="all-search-count"]')?.textContent ??
      "";
    return /^\d+ of \d+$/.test(text) ? text : null;
  });
  const answeredMs = Date.now() - typedAt;
  const countText = await shown.jsonValue();
  const keys = await page.evaluate(() => window.__keys);

  const longest = Math.max(0, ...result.longTasks);
  console.log(`lines printed:            ${count} of 80 bytes`);
  console.log(
    `lines delivered:          ${result.delivered - result.skipped} (+ ${result.skipped} "lines skipped" notes)`,
  );
  console.log(`last line on screen after ${result.shownMs.toFixed(0)} ms`);
  console.log(
    `panel ends on line ${count}: ${result.endsOnLast ? "yes" : "no"}`,
  );
  console.log(
    `longest main-thread task: ${longest.toFixed(0)} ms (${result.longTasks.length} over 50 ms, ${result.longTasks.filter((d) => d > 200).length} over 200 ms)`,
  );
  console.log(
    `heap after the burst:     ${(usedSize / 1048576).toFixed(1)} MB (after a collection)`,
  );
  console.log(
    `search keystroke:         ${keys.length ? `${Math.max(...keys).toFixed(0)} ms at most` : "every key under 16 ms"} (Event Timing, 4 keys)`,
  );
  console.log(
    `search answered:          ${answeredMs} ms from the first key ("${countText}", 200 ms debounce included)`,
  );
} finally {
  await browser.close();
  await core.stop();
  await rm(dir, { recursive: true, force: true });
}
