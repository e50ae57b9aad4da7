// Frames per second of the service canvas with 60 services in the keldora window (WebKitGTK
// under Xvfb, software rendering) while the user pans it. A script injected through the test
// hooks enters the project, waits for every card, then drags the empty pane along a loop with
// one pointer move before every frame, as a hand on a mouse does; it records the intervals
// between animation frames, and around each scenario the bench samples the CPU time of keldora
// and its WebKit processes (CPU per frame stays comparable on a machine busy with other work).
// The headless-Chromium figure of the same canvas is bench/ui/canvas_bench.mjs. Run under Xvfb
// (target bench_shell_canvas).
//   KELDORA_BIN: the program; KELDORA_BIN_BEFORE: another build measured in turns beside it;
//   RUNS: launches per program (default 3); FRAME_PROBE_CSS: extra CSS added to the page first
//   (to try what an effect costs).
import { spawn } from "node:child_process";
import { mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { KELDORA } from "../../tests/shell/support.mjs";
import { keldoraCall } from "../../tests/ui/support/core-server.mjs";

const RUNS = Number(process.env.RUNS ?? 3);
const SERVICES = 60;
const CLOCK_TICK_MS = 10; // USER_HZ is 100 on Linux

const frameScript = (projectId) => `(async () => {
  const bridge = window.__KELDORA_BRIDGE__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const until = async (what, check, ms = 60000) => {
    const end = Date.now() + ms;
    while (!check()) {
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await sleep(20);
    }
  };
  const report = {};
  // Runs step(i) before every frame for about durationMs; keeps the frame intervals and the
  // time of each step with the style and layout it causes (forced here).
  const measure = async (name, durationMs, step = () => {}) => {
    const intervals = [];
    const work = [];
    await bridge.invoke("shell:test_report", { mark: "start" });
    let last = await frame();
    const end = last + durationMs;
    for (let i = 0; ; i++) {
      const started = performance.now();
      step(i);
      void document.body.offsetHeight;
      work.push(performance.now() - started);
      const now = await frame();
      intervals.push(now - last);
      last = now;
      if (now >= end) break;
    }
    await bridge.invoke("shell:test_report", { mark: "end", scenario: name });
    report[name] = { intervals, work };
  };
  try {
    const probe = ${JSON.stringify(process.env.FRAME_PROBE_CSS ?? "")};
    if (probe) document.head.append(Object.assign(document.createElement("style"), { textContent: probe }));
    const card = () => document.querySelector('[data-slot="project-card"][data-project-id="${projectId}"]');
    await until("the picker", card);
    [...card().querySelectorAll("button")].find((b) => b.textContent.trim().startsWith("Enter")).click();
    await until("the cards", () =>
      document.querySelectorAll('[data-slot="service-node"]').length >= ${SERVICES} &&
      !document.querySelector('[data-slot="service-canvas"][data-fitting]'));
    await sleep(1500);
    await measure("canvas: idle", 1000);

    // d3-zoom takes the press on the pane and follows the moves on the window.
    const pane = document.querySelector(".react-flow__pane");
    const box = pane.getBoundingClientRect();
    const x = box.x + box.width / 2;
    const y = box.y + 60;
    const mouse = (type, target, clientX, clientY) =>
      target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, view: window,
        button: 0, buttons: type === "mouseup" ? 0 : 1, clientX, clientY }));
    mouse("mousedown", pane, x, y);
    await measure("canvas: panning", 3000, (i) =>
      mouse("mousemove", pane, x + Math.sin(i / 15) * 300, y + Math.cos(i / 15) * 120));
    mouse("mouseup", pane, x, y);
  } catch (error) {
    report.failure = String(error);
  }
  await bridge.invoke("shell:test_report", report);
})();`;

// User plus system CPU time (ms) of `root` and every process below it.
async function treeCpuMs(root) {
  const parents = new Map();
  const ticks = new Map();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = await readFile(`/proc/${entry}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(entry), Number(fields[1]));
      ticks.set(Number(entry), Number(fields[11]) + Number(fields[12]));
    } catch {
      // gone meanwhile
    }
  }
  const inTree = (pid) => {
    for (let p = pid; p > 1; p = parents.get(p) ?? 0) if (p === root) return true;
    return false;
  };
  let total = 0;
  for (const [pid, t] of ticks) if (inTree(pid)) total += t;
  return total * CLOCK_TICK_MS;
}

// A fresh data directory with one project of SERVICES services, each with a port and a chain
// of two commands, as bench/ui/canvas_bench.mjs makes them.
async function wideProject(work) {
  const dataDir = await mkdtemp(join(work, "data-"));
  const projectId = keldoraCall(dataDir, "create_project", { payload: { name: "Wide Stack" } })
    .project.id;
  for (let i = 0; i < SERVICES; i++) {
    keldoraCall(dataDir, "create_service", {
      payload: {
        projectId,
        name: `service ${String(i).padStart(2, "0")}`,
        description: "A generated service for the canvas benchmark.",
        commands: ["npm install", "npm run dev"],
        port: String(4000 + i),
      },
    });
  }
  return { dataDir, projectId };
}

// Starts `bin` on a fresh data directory with the frame script; resolves with the scenarios'
// frame intervals, step times and CPU time.
async function runOnce(work, bin) {
  const { dataDir, projectId } = await wideProject(work);
  const script = join(dataDir, "..", `frames-${projectId}.js`);
  await writeFile(script, frameScript(projectId));
  const child = spawn(bin, ["--data-dir", dataDir], {
    env: {
      ...process.env,
      GSETTINGS_BACKEND: "memory",
      KELDORA_TEST_HOOKS: "1",
      KELDORA_TEST_SCRIPT: script,
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  try {
    return await new Promise((resolve, reject) => {
      const cpu = {};
      let started = 0;
      let buffered = "";
      let sampling = Promise.resolve();
      child.stdout.setEncoding("utf8");
      child.stdout.on("data", (chunk) => {
        buffered += chunk;
        let newline;
        while ((newline = buffered.indexOf("\n")) >= 0) {
          const line = buffered.slice(0, newline);
          buffered = buffered.slice(newline + 1);
          if (!line.startsWith("KELDORA_TEST_REPORT ")) continue;
          const message = JSON.parse(line.slice("KELDORA_TEST_REPORT ".length));
          sampling = sampling.then(async () => {
            if (message.mark === "start") started = await treeCpuMs(child.pid);
            else if (message.mark === "end")
              cpu[message.scenario] = (await treeCpuMs(child.pid)) - started;
            else if (message.failure) reject(new Error(message.failure));
            else {
              for (const [name, scenario] of Object.entries(message)) scenario.cpu = cpu[name];
              resolve(message);
            }
          });
        }
      });
      exited.then((code) => reject(new Error(`keldora exited (${code}) without a report`)));
      setTimeout(() => reject(new Error("no report within 180 s")), 180_000).unref();
    });
  } finally {
    child.kill("SIGTERM");
    await exited;
  }
}

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function printTable(title, runs) {
  console.log(`\n${title}`);
  const columns = ["frames", "median", "p90", "max", "fps", "script+layout", "CPU/frame"];
  console.log(
    `${"scenario".padEnd(20)} ${columns.map((c) => c.padStart(c.length > 6 ? 14 : 7)).join(" ")}   fps per launch`,
  );
  for (const scenario of Object.keys(runs[0])) {
    const intervals = runs.flatMap((run) => run[scenario].intervals);
    const work = runs.flatMap((run) => run[scenario].work).sort((a, b) => a - b);
    const cpu = runs.reduce((sum, run) => sum + run[scenario].cpu, 0);
    const sorted = [...intervals].sort((a, b) => a - b);
    const fps = (list) => (1000 * list.length) / list.reduce((sum, v) => sum + v, 0);
    const values = [
      String(intervals.length),
      quantile(sorted, 0.5).toFixed(1),
      quantile(sorted, 0.9).toFixed(1),
      sorted.at(-1).toFixed(1),
      fps(intervals).toFixed(1),
    ].map((v) => v.padStart(7));
    values.push(quantile(work, 0.5).toFixed(1).padStart(14));
    values.push((cpu / intervals.length).toFixed(1).padStart(14));
    const each = runs.map((run) => fps(run[scenario].intervals).toFixed(1)).join(", ");
    console.log(`${scenario.padEnd(20)} ${values.join(" ")}   (${each})`);
  }
}

// Every program runs once per round, so a machine busy with other work slows them alike.
const programs = [["", KELDORA]];
if (process.env.KELDORA_BIN_BEFORE) programs.unshift(["before", process.env.KELDORA_BIN_BEFORE]);
const results = programs.map(() => []);

const work = await mkdtemp(join(tmpdir(), "keldora-canvas-frames-"));
try {
  console.log(
    `The canvas with ${SERVICES} services in the keldora window (Xvfb 1440×900, window 1152×720, ` +
      `software rendering), ${RUNS} launches per program; milliseconds. ` +
      `CPU/frame: keldora and its WebKit processes.`,
  );
  for (let round = 0; round < RUNS; round++) {
    for (const [i, [, bin]] of programs.entries()) results[i].push(await runOnce(work, bin));
  }
  for (const [i, [label, bin]] of programs.entries()) {
    printTable(`[${label || "this build"}] ${bin}`, results[i]);
  }
} finally {
  await rm(work, { recursive: true, force: true });
}
