// What the benchmarks of frames in the keldora window share (frame_bench.mjs, canvas_frames.mjs):
// the page script's frame loop, the launch that runs it and samples the CPU time of keldora and
// its WebKit processes around each scenario, the table of results, and the project of many
// services the canvas benchmarks draw (bench/ui/canvas_bench.mjs makes it too).
import { readFile, readdir } from "node:fs/promises";
import { KELDORA, startKeldora } from "../../tests/shell/support.mjs";
import { keldoraCall } from "../../tests/ui/support/core-server.mjs";

export { KELDORA };

const CLOCK_TICK_MS = 10; // USER_HZ is 100 on Linux

/**
 * The page script around `body`: `body` runs with `bridge`, `sleep`, `frame`, `until(what,
 * check)` and `measure(name, durationMs, step)` in scope, after the FRAME_PROBE_CSS of the
 * environment (extra CSS, to try what an effect costs) has been added to the page. The
 * scenarios' figures, or the failure, go to the bench as one report at the end.
 */
export function framePageScript(body, { waitMs = 30000 } = {}) {
  return `(async () => {
  const bridge = window.__KELDORA_BRIDGE__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const until = async (what, check, ms = ${waitMs}) => {
    const end = Date.now() + ms;
    while (!check()) {
      if (Date.now() > end) throw new Error("timed out waiting for " + what);
      await sleep(20);
    }
  };
  const report = {};
  // Runs step(i) before every frame for about durationMs. Keeps the frame intervals and, per
  // frame, the time of the step with the style and layout it causes (forced here), so what
  // remains of an interval is painting and compositing.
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
${body}
  } catch (error) {
    report.failure = String(error);
  }
  await bridge.invoke("shell:test_report", report);
})();`;
}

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

/**
 * Starts `bin` on `dataDir` with the page script in the file `script`; resolves with the
 * scenarios' frame intervals, step times and CPU time. Every report goes to `onMessage` first,
 * which returns true for one it has taken (e.g. where to move the pointer).
 */
export async function runFrameScript({ bin, dataDir, script, env = {}, onMessage = () => {} }) {
  const cleanups = [];
  const keldora = startKeldora({ after: (fn) => cleanups.push(fn) }, ["--data-dir", dataDir], {
    bin,
    env: { KELDORA_TEST_HOOKS: "1", KELDORA_TEST_SCRIPT: script, ...env },
  });
  const { child, exited } = keldora;
  try {
    return await new Promise((resolve, reject) => {
      const cpu = {};
      let started = 0;
      let buffered = "";
      let sampling = Promise.resolve();
      child.stdout.on("data", (chunk) => {
        buffered += chunk;
        let newline;
        while ((newline = buffered.indexOf("\n")) >= 0) {
          const line = buffered.slice(0, newline);
          buffered = buffered.slice(newline + 1);
          if (!line.startsWith("KELDORA_TEST_REPORT ")) continue;
          const message = JSON.parse(line.slice("KELDORA_TEST_REPORT ".length));
          if (onMessage(message)) continue;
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
      exited.then(({ code, signal, stderr }) =>
        reject(new Error(`keldora exited (${code ?? signal}) without a report\n${stderr}`)),
      );
      setTimeout(() => reject(new Error("no report within 180 s")), 180_000).unref();
    });
  } finally {
    child.kill("SIGTERM");
    await exited;
    for (const cleanup of cleanups.reverse()) await cleanup();
  }
}

/**
 * A project of `count` services in a fresh data directory, each with a port and a chain of two
 * commands; returns the project's id.
 */
export function createWideProject(dataDir, count) {
  const projectId = keldoraCall(dataDir, "create_project", { payload: { name: "Wide Stack" } })
    .project.id;
  for (let i = 0; i < count; i++) {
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
  return projectId;
}

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

const fps = (intervals) =>
  (1000 * intervals.length) / intervals.reduce((sum, value) => sum + value, 0);

/**
 * Prints one row per scenario of `reports` (one report per launch): frames, interval median,
 * p90 and maximum, frames per second, the median step with its style and layout, and CPU per
 * frame. `perLaunch` adds each launch's frames per second.
 */
export function printFrameTable(title, reports, { nameWidth = 30, perLaunch = false } = {}) {
  console.log(`\n${title}`);
  const columns = ["frames", "median", "p90", "max", "fps", "script+layout", "CPU/frame"];
  console.log(
    `${"scenario".padEnd(nameWidth)} ${columns.map((c) => c.padStart(c.length > 6 ? 14 : 7)).join(" ")}` +
      (perLaunch ? "   fps per launch" : ""),
  );
  const scenarios = [...new Set(reports.flatMap((report) => Object.keys(report)))];
  for (const scenario of scenarios) {
    const runs = reports.filter((report) => report[scenario]).map((report) => report[scenario]);
    const intervals = runs.flatMap((run) => run.intervals);
    const work = runs.flatMap((run) => run.work).sort((a, b) => a - b);
    const cpu = runs.reduce((sum, run) => sum + run.cpu, 0);
    const sorted = [...intervals].sort((a, b) => a - b);
    const values = [
      String(intervals.length),
      quantile(sorted, 0.5).toFixed(1),
      quantile(sorted, 0.9).toFixed(1),
      sorted.at(-1).toFixed(1),
      fps(intervals).toFixed(1),
    ].map((v) => v.padStart(7));
    values.push(quantile(work, 0.5).toFixed(1).padStart(14));
    values.push((cpu / intervals.length).toFixed(1).padStart(14));
    const each = perLaunch ? `   (${runs.map((run) => fps(run.intervals).toFixed(1)).join(", ")})` : "";
    console.log(`${scenario.padEnd(nameWidth)} ${values.join(" ")}${each}`);
  }
}
