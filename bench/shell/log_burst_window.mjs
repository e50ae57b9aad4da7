// A burst of service output into the log panel in the desktop window (WebKitGTK under Xvfb,
// software rendering): a real service prints 100,000 lines of 80 bytes as fast as it can while
// the panel is open. Prints the time until the last line is on screen, how many lines reached the
// page, and the longest the main thread kept a 10 ms timer waiting (WebKit has no long-task
// entries).
// Run with `cmake --build <dir> --target bench_shell_log_burst`.
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { execFileSync } from "node:child_process";
import {
  KELDORA,
  startKeldora,
  testReport,
} from "../../tests/shell/support.mjs";

const LINES = 100_000;
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };
const dir = await mkdtemp(join(tmpdir(), "keldora-window-burst-"));

// Made before the window opens: the picker reads the projects once, at start.
const dataDir = join(dir, "data");
const created = JSON.parse(
  execFileSync(
    KELDORA,
    [
      "--data-dir",
      dataDir,
      "call",
      "create_service",
      JSON.stringify({
        payload: {
          projectId: "tindrake",
          name: "burst",
          commands: [
            `awk 'BEGIN { for (i = 1; i <= ${LINES}; i++) printf "line %06d %s\\n", i, "${"x".repeat(67)}" }'`,
          ],
        },
      }),
    ],
    { encoding: "utf8", env: { ...process.env, HOME: dir } },
  ),
);
const serviceId = created.id;

const body = `async (bridge, { until, sleep }) => {
  const enter = () => [...document.querySelectorAll('[data-slot="project-card"][data-project-id="tindrake"] button')]
    .find((button) => button.textContent.includes("Enter"));
  await until("the picker", () => enter());
  const id = ${JSON.stringify(serviceId)};
  enter().click();
  await until("the workspace", () => document.querySelector('[data-slot="app-header"]'));
  await until("the service's card " + id + " among " + [...document.querySelectorAll("[data-service-id]")].map((e) => e.dataset.serviceId).join(","), () => document.querySelector('[data-service-id="' + id + '"]'));
  await until("the log hook", () => window.__KELDORA_LOGS__);
  window.__KELDORA_LOGS__.open(id);
  await until("the panel", () => document.querySelector('[data-slot="service-logs-panel"][data-ready="true"]'));
  let received = 0;
  bridge.listen("service-log", (p) => { if (p.serviceId === id && p.stream === "stdout") received++; });
  // A 10 ms timer that comes late shows how long the main thread was busy.
  let longest = 0, last = performance.now();
  const timer = setInterval(() => { const now = performance.now(); longest = Math.max(longest, now - last); last = now; }, 10);
  const began = performance.now();
  await bridge.invoke("start_service", { projectId: "tindrake", serviceId: id });
  const target = "line ${String(LINES).padStart(6, "0")}";
  await until("the last line", () => window.__KELDORA_LOGS__.lines().some((l) => l.startsWith(target)), 120000);
  const elapsed = performance.now() - began;
  clearInterval(timer);
  return { elapsed: Math.round(elapsed), received, longestTimerGap: Math.round(longest) };
}`;

const script = join(dir, "burst.js");
await writeFile(
  script,
  `(async () => {
  const bridge = window.__KELDORA_BRIDGE__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, check, ms = 30000) => {
    const end = Date.now() + ms;
    while (!check()) { if (Date.now() > end) throw new Error("timed out waiting for " + what); await sleep(20); }
  };
  let report;
  try { report = await (${body})(bridge, { until, sleep }); }
  catch (error) { report = { failure: String(error) + " " + (document.querySelector('[data-slot="service-logs-panel"]')?.outerHTML ?? "no panel").slice(0, 300) }; }
  await bridge.invoke("shell:test_report", report);
})();`,
);

try {
  const keldora = startKeldora(t, ["--data-dir", dataDir], {
    env: { KELDORA_TEST_HOOKS: "1", KELDORA_TEST_SCRIPT: script, HOME: dir },
  });
  const report = await testReport(keldora, 180_000);
  if (report.failure) throw new Error(report.failure);
  console.log(`window: ${LINES} lines of 80 bytes into the open log panel`);
  console.log(`last line on screen after ${report.elapsed} ms`);
  console.log(
    `lines that reached the page: ${report.received} (the rest stood behind "lines skipped" notes)`,
  );
  console.log(
    `longest main-thread busy stretch (10 ms timer gap): ${report.longestTimerGap} ms`,
  );
  keldora.child.kill("SIGTERM");
  await keldora.exited;
} finally {
  for (const fn of cleanups) await fn();
  await rm(dir, { recursive: true, force: true });
}
