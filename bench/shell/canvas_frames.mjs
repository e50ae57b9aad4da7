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
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  KELDORA,
  createWideProject,
  framePageScript,
  printFrameTable,
  runFrameScript,
} from "./frame_support.mjs";

const RUNS = Number(process.env.RUNS ?? 3);
const SERVICES = 60;

const frameScript = (projectId) =>
  framePageScript(
    `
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
`,
    { waitMs: 60000 },
  );

// Starts `bin` on a fresh data directory holding one project of SERVICES services, with the
// frame script; resolves with the scenarios' frame intervals, step times and CPU time.
async function runOnce(work, bin) {
  const dataDir = await mkdtemp(join(work, "data-"));
  const projectId = createWideProject(dataDir, SERVICES);
  const script = join(dataDir, "..", `frames-${projectId}.js`);
  await writeFile(script, frameScript(projectId));
  return runFrameScript({ bin, dataDir, script });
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
    printFrameTable(`[${label || "this build"}] ${bin}`, results[i], {
      nameWidth: 20,
      perLaunch: true,
    });
  }
} finally {
  await rm(work, { recursive: true, force: true });
}
