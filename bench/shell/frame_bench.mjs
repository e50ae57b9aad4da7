// Frame times of the real page in the keldora window (WebKitGTK under Xvfb, software rendering).
// A script injected through the test hooks acts in scenarios a user produces all the time
// (hovering a card on the picker with the real pointer, the create dialog opening and typing in
// it, entering a project, a burst of selection changes in the workspace) and records the
// intervals between animation frames. Around each scenario it tells the bench, which samples
// the CPU time of keldora and its WebKit processes: CPU per frame is the figure that stays
// comparable on a machine busy with other work. Run under Xvfb (target bench_shell_frames).
//   KELDORA_BIN: the program; KELDORA_POINTER: shell_pointer (without it, no hover scenario);
//   KELDORA_BIN_BEFORE: another build measured in turns beside it (e.g. one made before a
//   change); RUNS: launches per variant (default 3); FRAME_CONFIGS: comma-separated subset of
//   the configurations below (default: all); FRAME_PROBE_CSS: extra CSS added to the page first
//   (to try what an effect costs).
import { spawn } from "node:child_process";
import { mkdtemp, readFile, readdir, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { KELDORA } from "../../tests/shell/support.mjs";

const RUNS = Number(process.env.RUNS ?? 3);
const CLOCK_TICK_MS = 10; // USER_HZ is 100 on Linux

// WebKit's own rendering switches, measured next to the default so the choice stays informed.
const CONFIGS = {
  default: {},
  "no-compositing": { WEBKIT_DISABLE_COMPOSITING_MODE: "1" },
  "skia-cpu": { WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1" },
};

const FRAME_SCRIPT = `(async () => {
  const bridge = window.__KELDORA_BRIDGE__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const until = async (what, check, ms = 30000) => {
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
  const button = (text) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
  try {
    const probe = ${JSON.stringify(process.env.FRAME_PROBE_CSS ?? "")};
    if (probe) document.head.append(Object.assign(document.createElement("style"), { textContent: probe }));
    await until("the picker", () => document.querySelector('[data-slot="project-card"]'));
    await sleep(1500);
    await measure("idle", 1000);

    // Hovering a card and leaving it again, with the real pointer: the lift, border and shadow
    // transitions run for a few frames each time, as when the user moves across the picker.
    if (${JSON.stringify(Boolean(process.env.KELDORA_POINTER))}) {
      const card = document.querySelector('[data-slot="project-card"][data-project-id="tindrake"]');
      const box = card.getBoundingClientRect();
      const onCard = [window.screenX + box.x + box.width / 2, window.screenY + box.y + 40];
      const away = [window.screenX + window.innerWidth - 40, window.screenY + 40];
      await bridge.invoke("shell:test_report", { pointer: away.map(Math.round) });
      await sleep(300);
      let hovered = false;
      await measure("picker: hovering a card", 3000, (i) => {
        hovered ||= card.matches(":hover");
        if (i % 15 === 0) {
          const target = (i / 15) % 2 === 0 ? onCard : away;
          void bridge.invoke("shell:test_report", { pointer: target.map(Math.round) });
        }
      });
      if (!hovered) throw new Error("the pointer never reached the card");
      await bridge.invoke("shell:test_report", { pointer: away.map(Math.round) });
      await sleep(300);
    }

    // Opening the create dialog (overlay fade, dialog scale-in), then typing in its name field.
    const create = button("Create project");
    await measure("picker: create dialog opens", 600, (i) => { if (i === 0) create.click(); });
    const input = document.querySelector('[role="dialog"] input');
    input.focus();
    await measure("dialog: typing", 2000, (i) => {
      if (i % 40 === 39) input.select();
      document.execCommand("insertText", false, "abcdefghij"[i % 10]);
    });
    document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await until("the dialog to close", () => !document.querySelector('[role="dialog"]'));
    await sleep(300);

    // The workspace: a burst of selection changes in the sidebar (one React update per frame).
    const enter = button("Enter Tindrake");
    await measure("picker → workspace", 800, (i) => { if (i === 0) enter.click(); });
    await until("the sidebar", () => document.querySelectorAll('[data-slot="sidebar-services"] [data-service-id]').length === 4);
    await sleep(1500);
    const entries = [...document.querySelectorAll('[data-slot="sidebar-services"] [data-service-id]')];
    await measure("workspace: selection burst", 2000, (i) => entries[i % entries.length].click());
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

// Starts `bin` on a fresh data directory with the frame script; resolves with the scenarios'
// frame intervals, step times and CPU time.
async function runOnce(work, bin, env) {
  const dataDir = await mkdtemp(join(work, "data-"));
  const script = join(work, "frames.js");
  await writeFile(script, FRAME_SCRIPT);
  const child = spawn(bin, ["--data-dir", dataDir], {
    env: {
      ...process.env,
      GSETTINGS_BACKEND: "memory",
      KELDORA_TEST_HOOKS: "1",
      KELDORA_TEST_SCRIPT: script,
      ...env,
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
          if (message.pointer) {
            pointer?.stdin.write(`${message.pointer[0]} ${message.pointer[1]}\n`);
            continue;
          }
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

function printTable(title, merged) {
  console.log(`\n${title}`);
  const columns = ["frames", "median", "p90", "max", "fps", "script+layout", "CPU/frame"];
  console.log(
    `${"scenario".padEnd(30)} ${columns.map((c) => c.padStart(c.length > 6 ? 14 : 7)).join(" ")}`,
  );
  for (const [scenario, { intervals, work, cpu }] of Object.entries(merged)) {
    const sorted = [...intervals].sort((a, b) => a - b);
    const total = intervals.reduce((sum, v) => sum + v, 0);
    const values = [
      String(intervals.length),
      quantile(sorted, 0.5).toFixed(1),
      quantile(sorted, 0.9).toFixed(1),
      sorted.at(-1).toFixed(1),
      ((1000 * intervals.length) / total).toFixed(1),
    ].map((v) => v.padStart(7));
    values.push(
      quantile(
        [...work].sort((a, b) => a - b),
        0.5,
      )
        .toFixed(1)
        .padStart(14),
    );
    values.push((cpu / intervals.length).toFixed(1).padStart(14));
    console.log(`${scenario.padEnd(30)} ${values.join(" ")}`);
  }
}

// Every variant (program × configuration) runs once per round, so a machine busy with other
// work slows them alike.
const programs = [["", KELDORA]];
if (process.env.KELDORA_BIN_BEFORE) programs.unshift(["before: ", process.env.KELDORA_BIN_BEFORE]);
const configs = process.env.FRAME_CONFIGS?.split(",") ?? Object.keys(CONFIGS);
const variants = programs.flatMap(([label, bin]) =>
  configs.map((config) => ({ name: `${label}${config}`, bin, env: CONFIGS[config], merged: {} })),
);

// Moves the X pointer when the page asks (a real hover); without it the hover is left out.
const pointer = process.env.KELDORA_POINTER
  ? spawn(process.env.KELDORA_POINTER, [], { stdio: ["pipe", "inherit", "inherit"] })
  : null;

const work = await mkdtemp(join(tmpdir(), "keldora-frames-"));
try {
  console.log(
    `Frame intervals of the page in the keldora window (Xvfb 1440×900, window 1152×720), ` +
      `${RUNS} launches per variant; milliseconds. CPU/frame: keldora and its WebKit processes.`,
  );
  for (let round = 0; round < RUNS; round++) {
    for (const variant of variants) {
      const report = await runOnce(work, variant.bin, variant.env);
      for (const [scenario, { intervals, work: steps, cpu }] of Object.entries(report)) {
        const merged = (variant.merged[scenario] ??= { intervals: [], work: [], cpu: 0 });
        merged.intervals.push(...intervals);
        merged.work.push(...steps);
        merged.cpu += cpu;
      }
    }
  }
  for (const variant of variants) {
    printTable(`[${variant.name}] ${JSON.stringify(variant.env)}`, variant.merged);
  }
} finally {
  pointer?.stdin.end();
  await rm(work, { recursive: true, force: true });
}
