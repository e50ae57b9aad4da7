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
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { KELDORA, framePageScript, printFrameTable, runFrameScript } from "./frame_support.mjs";

const RUNS = Number(process.env.RUNS ?? 3);

// WebKit's own rendering switches, measured next to the default so the choice stays informed.
const CONFIGS = {
  default: {},
  "no-compositing": { WEBKIT_DISABLE_COMPOSITING_MODE: "1" },
  "skia-cpu": { WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1" },
};

const FRAME_SCRIPT = framePageScript(`
    const button = (text) => [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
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
`);

// Starts `bin` on a fresh data directory with the frame script; resolves with the scenarios'
// frame intervals, step times and CPU time.
async function runOnce(work, bin, env) {
  const dataDir = await mkdtemp(join(work, "data-"));
  const script = join(work, "frames.js");
  await writeFile(script, FRAME_SCRIPT);
  const onMessage = (message) => {
    if (!message.pointer) return false;
    pointer?.stdin.write(`${message.pointer[0]} ${message.pointer[1]}\n`);
    return true;
  };
  return runFrameScript({ bin, dataDir, script, env, onMessage });
}

// Every variant (program × configuration) runs once per round, so a machine busy with other
// work slows them alike.
const programs = [["", KELDORA]];
if (process.env.KELDORA_BIN_BEFORE) programs.unshift(["before: ", process.env.KELDORA_BIN_BEFORE]);
const configs = process.env.FRAME_CONFIGS?.split(",") ?? Object.keys(CONFIGS);
const variants = programs.flatMap(([label, bin]) =>
  configs.map((config) => ({ name: `${label}${config}`, bin, env: CONFIGS[config], reports: [] })),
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
    for (const variant of variants) variant.reports.push(await runOnce(work, variant.bin, variant.env));
  }
  for (const variant of variants) {
    printFrameTable(`[${variant.name}] ${JSON.stringify(variant.env)}`, variant.reports);
  }
} finally {
  pointer?.stdin.end();
  await rm(work, { recursive: true, force: true });
}
