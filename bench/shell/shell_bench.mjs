// Start-up, memory and event throughput of the shell. Run under Xvfb (the bench_shell target does
// it). Figures are medians over RUNS launches (default 5); every launch is a new process.
//   KELDORA_BIN, KELDORA_BARE_WEBVIEW: the programs; RUNS: launches per figure.
import { spawn } from "node:child_process";
import { mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { CHROMIUM_ARGS, chromium, startKeldora } from "../../tests/shell/support.mjs";

const RUNS = Number(process.env.RUNS ?? 5);
const BARE = process.env.KELDORA_BARE_WEBVIEW;
const EVENTS = 100_000;
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function rssMiB(pid) {
  const status = await readFile(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
}

async function childrenRssMiB(pid) {
  let total = 0;
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) total += await rssMiB(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

async function stop(child) {
  const exited = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  await exited;
}

async function bareWindow() {
  const started = Date.now();
  const child = spawn(BARE, ["1152", "720"], { stdio: ["ignore", "pipe", "inherit"] });
  const frame = await new Promise((resolve) => {
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (text) => {
      const match = /FIRST_FRAME (\d+)/.exec(text);
      if (match) resolve(Number(match[1]));
    });
  });
  await sleep(2000);
  const result = {
    frame: frame - started,
    rss: await rssMiB(child.pid),
    children: await childrenRssMiB(child.pid),
  };
  await stop(child);
  return result;
}

// First frame: two animation frames after the document has loaded (what the bare window reports).
// First contentful paint: the browser's own paint timing, when the page first draws content.
const STARTUP_SCRIPT = `(async () => {
  const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  await frame();
  const firstFrame = Date.now();
  const fcp = await new Promise((resolve) => {
    new PerformanceObserver((list, observer) => {
      const entry = list.getEntriesByName("first-contentful-paint")[0];
      if (entry) { observer.disconnect(); resolve(performance.timeOrigin + entry.startTime); }
    }).observe({ type: "paint", buffered: true });
  });
  window.__KELDORA_BRIDGE__.invoke("shell:test_report", { firstFrame, fcp });
})();`;

async function desktopWindow(dataDir, script) {
  const started = Date.now();
  const keldora = startKeldora(t, ["--data-dir", dataDir], {
    env: { KELDORA_TEST_HOOKS: "1", KELDORA_TEST_SCRIPT: script },
  });
  const line = await keldora.waitFor(/^KELDORA_TEST_REPORT /);
  const report = JSON.parse(line.slice("KELDORA_TEST_REPORT ".length));
  await sleep(2000);
  const result = {
    frame: report.firstFrame - started,
    fcp: report.fcp - started,
    rss: await rssMiB(keldora.child.pid),
    children: await childrenRssMiB(keldora.child.pid),
  };
  await stop(keldora.child);
  return result;
}

async function webMode(browser, dataDir) {
  const started = Date.now();
  const keldora = startKeldora(t, ["--serve", "--no-open", "--data-dir", dataDir]);
  const line = await keldora.waitFor(/^Keldora is running at /);
  const page = await browser.newPage();
  await page.goto(line.slice("Keldora is running at ".length));
  const fcp = await page.evaluate(
    () =>
      new Promise((resolve) => {
        new PerformanceObserver((list, observer) => {
          const entry = list.getEntriesByName("first-contentful-paint")[0];
          if (entry) {
            observer.disconnect();
            resolve(performance.timeOrigin + entry.startTime);
          }
        }).observe({ type: "paint", buffered: true });
      }),
  );
  await sleep(2000);
  const result = { fcp: fcp - started, rss: await rssMiB(keldora.child.pid) };
  await page.close();
  await stop(keldora.child);
  return result;
}

const BURST_SCRIPT = `(async () => {
  const bridge = window.__KELDORA_BRIDGE__;
  while (!(document.body && document.body.innerText.trim())) await new Promise((r) => setTimeout(r, 20));
  let count = 0;
  let last = 0;
  // A page that falls behind gets the newest lines and a note counting the rest.
  bridge.listen("service-log", (p) => {
    const skipped = /^\u2026 (\\d+) lines skipped/.exec(p.line);
    count += skipped ? Number(skipped[1]) : 1;
    last = Date.now();
  });
  // A page hears the service events of the projects it follows only.
  await bridge.invoke("shell:subscribe", { projects: ["tindrake"] });
  const started = Date.now();
  await bridge.invoke("shell:test_emit", { name: "service-log", count: ${EVENTS}, payload: {
    projectId: "tindrake", serviceId: "frontend-3f2a1c", command: "npm run dev", commandIndex: 0,
    totalCommands: 1, stream: "stdout", line: "  ▲ Next.js 14.2.3 - compiled /dashboard in 412 ms (1317 modules)" } });
  while (count < ${EVENTS}) await new Promise((r) => setTimeout(r, 10));
  bridge.invoke("shell:test_report", { ms: last - started });
})();`;

async function desktopBurst(dataDir, script, maxBatch) {
  const keldora = startKeldora(t, ["--data-dir", dataDir], {
    env: {
      KELDORA_TEST_HOOKS: "1",
      KELDORA_TEST_SCRIPT: script,
      ...(maxBatch ? { KELDORA_BRIDGE_MAX_BATCH: String(maxBatch) } : {}),
    },
  });
  const line = await keldora.waitFor(/^KELDORA_TEST_REPORT /, 300_000);
  await stop(keldora.child);
  return EVENTS / (JSON.parse(line.slice("KELDORA_TEST_REPORT ".length)).ms / 1000);
}

async function webBurst(browser, dataDir, maxBatch) {
  const keldora = startKeldora(t, ["--serve", "--no-open", "--data-dir", dataDir], {
    env: { KELDORA_TEST_HOOKS: "1", ...(maxBatch ? { KELDORA_BRIDGE_MAX_BATCH: String(maxBatch) } : {}) },
  });
  const line = await keldora.waitFor(/^Keldora is running at /);
  const page = await browser.newPage();
  await page.goto(line.slice("Keldora is running at ".length));
  await page.waitForFunction(() => document.body.innerText.trim().length > 0);
  const ms = await page.evaluate(async (events) => {
    const bridge = window.__KELDORA_BRIDGE__;
    let count = 0;
    let last = 0;
    bridge.listen("service-log", (p) => {
      const skipped = /^\u2026 (\d+) lines skipped/.exec(p.line);
      count += skipped ? Number(skipped[1]) : 1;
      last = Date.now();
    });
    await bridge.invoke("shell:subscribe", { projects: ["tindrake"] });
    const started = Date.now();
    await bridge.invoke("shell:test_emit", {
      name: "service-log",
      count: events,
      payload: { projectId: "tindrake", serviceId: "frontend-3f2a1c", command: "npm run dev",
        commandIndex: 0, totalCommands: 1, stream: "stdout",
        line: "  ▲ Next.js 14.2.3 - compiled /dashboard in 412 ms (1317 modules)" },
    });
    while (count < events) await new Promise((r) => setTimeout(r, 10));
    return last - started;
  }, EVENTS);
  await page.close();
  await stop(keldora.child);
  return EVENTS / (ms / 1000);
}

function row(name, values, unit, digits = 0) {
  const shown = values.map((v) => v.toFixed(digits)).join(", ");
  console.log(`${name.padEnd(48)} median ${median(values).toFixed(digits).padStart(8)} ${unit}   (${shown})`);
}

const work = await mkdtemp(join(tmpdir(), "keldora-bench-"));
cleanups.push(() => rm(work, { recursive: true, force: true }));
try {
  const startupScript = join(work, "startup.js");
  const burstScript = join(work, "burst.js");
  await writeFile(startupScript, STARTUP_SCRIPT);
  await writeFile(burstScript, BURST_SCRIPT);
  const dataDir = join(work, "data");
  await desktopWindow(dataDir, startupScript); // creates and seeds the database once

  const bare = [];
  const desktop = [];
  for (let i = 0; i < RUNS; i++) {
    bare.push(await bareWindow());
    desktop.push(await desktopWindow(dataDir, startupScript));
  }
  const browser = await chromium().launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS });
  cleanups.push(() => browser.close());
  const web = [];
  for (let i = 0; i < RUNS; i++) web.push(await webMode(browser, dataDir));

  console.log(`\nStart-up and memory (${RUNS} launches each, Xvfb 1440×900, software rendering)`);
  console.log("(web mode: Chromium already running; the time covers keldora's start and the page load)");
  row("bare WebKitGTK window: start → first frame", bare.map((r) => r.frame), "ms");
  row("keldora window: start → first frame", desktop.map((r) => r.frame), "ms");
  row("keldora window: start → first contentful paint", desktop.map((r) => r.fcp), "ms");
  row("keldora web mode: start → first contentful paint", web.map((r) => r.fcp), "ms");
  row("bare WebKitGTK window: main process RSS", bare.map((r) => r.rss), "MiB");
  row("keldora window: main process RSS", desktop.map((r) => r.rss), "MiB");
  row("keldora web mode: process RSS", web.map((r) => r.rss), "MiB");
  row("bare WebKitGTK window: child processes RSS", bare.map((r) => r.children), "MiB");
  row("keldora window: child processes RSS", desktop.map((r) => r.children), "MiB");
  const ratio = (a, b) => (median(a) / median(b)).toFixed(2);
  console.log(`ratios to the bare window: first frame ${ratio(desktop.map((r) => r.frame), bare.map((r) => r.frame))}×, ` +
    `contentful paint ${ratio(desktop.map((r) => r.fcp), bare.map((r) => r.frame))}×, ` +
    `main RSS ${ratio(desktop.map((r) => r.rss), bare.map((r) => r.rss))}× (web mode ${ratio(web.map((r) => r.rss), bare.map((r) => r.rss))}×)`);

  console.log(`\nEvents to a page listener: a burst of ${EVENTS.toLocaleString("en")} service-log events`);
  const burstRuns = Math.min(RUNS, 3);
  const results = {};
  for (const [name, run] of [
    ["window, one event per transfer", () => desktopBurst(dataDir, burstScript, 1)],
    ["window, batched", () => desktopBurst(dataDir, burstScript, 0)],
    ["web mode, one event per transfer", () => webBurst(browser, dataDir, 1)],
    ["web mode, batched", () => webBurst(browser, dataDir, 0)],
  ]) {
    results[name] = [];
    for (let i = 0; i < burstRuns; i++) results[name].push(await run());
    row(name, results[name].map((v) => v / 1000), "k events/s", 1);
  }
} finally {
  for (const cleanup of cleanups.reverse()) await cleanup();
}
