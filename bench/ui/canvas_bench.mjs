#!/usr/bin/env node
// The service canvas with 60 services, against the real core in web mode, in Debian's headless
// Chromium: time from pressing "Enter" on the project to all 60 cards drawn (median over several
// openings), and frames per second while the view is panned with the pointer. Prints figures;
// asserts nothing.
//
//   node bench/ui/canvas_bench.mjs [openings]   (default 5; needs build/keldora or KELDORA_BIN)
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser } from "../../tests/ui/support/browser.mjs";
import { checkKeldora, serveCore } from "../../tests/ui/support/core-server.mjs";
import { createWideProject } from "../shell/frame_support.mjs";

const SERVICES = 60;
const openings = Math.max(1, Number(process.argv[2] ?? 5));

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

checkKeldora();
const dir = await mkdtemp(join(tmpdir(), "keldora-canvas-bench-"));
const dataDir = join(dir, "data");
const projectId = createWideProject(dataDir, SERVICES);

const core = await serveCore(dataDir);
const browser = await launchBrowser();
try {
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(60_000);
  await page.goto(core.url);
  const times = [];
  for (let run = 0; run < openings; run++) {
    const enter = page
      .locator(`[data-slot="project-card"][data-project-id="${projectId}"]`)
      .getByRole("button", { name: "Enter Wide Stack" });
    await enter.waitFor();
    const started = await page.evaluate(() => performance.now());
    await enter.click();
    const drawn = await page.evaluate(
      (count) =>
        new Promise((resolve) => {
          const check = () =>
            document.querySelectorAll('[data-slot="service-node"]').length >=
            count
              ? requestAnimationFrame(() => resolve(performance.now()))
              : requestAnimationFrame(check);
          check();
        }),
      SERVICES,
    );
    times.push(drawn - started);
    if (run < openings - 1) {
      await page
        .locator('[data-slot="app-header"]')
        .getByRole("button", { name: "Wide Stack" })
        .click();
      await page.getByRole("menuitem", { name: "Projects" }).click();
    }
  }

  // Pan: drag the empty pane back and forth for about three seconds, counting frames.
  const pane = await page.locator(".react-flow__pane").boundingBox();
  const x = pane.x + pane.width / 2;
  const y = pane.y + 40;
  await page.evaluate(() => {
    window.__frames = [];
    const tick = (t) => {
      window.__frames.push(t);
      if (window.__frames.length < 100000)
        window.__raf = requestAnimationFrame(tick);
    };
    window.__raf = requestAnimationFrame(tick);
  });
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let step = 0; step < 180; step++) {
    await page.mouse.move(
      x + Math.sin(step / 15) * 300,
      y + Math.cos(step / 15) * 120,
    );
  }
  await page.mouse.up();
  const frames = await page.evaluate(() => {
    cancelAnimationFrame(window.__raf);
    return window.__frames;
  });
  const span = (frames.at(-1) - frames[0]) / 1000;
  const gaps = frames.slice(1).map((t, i) => t - frames[i]);

  console.log(
    `canvas with ${SERVICES} services (web mode, headless Chromium, software rendering)`,
  );
  console.log(
    `  first render after Enter: median ${median(times).toFixed(0)} ms over ${openings} openings ` +
      `(${times.map((t) => t.toFixed(0)).join(", ")})`,
  );
  console.log(
    `  panning: ${(frames.length / span).toFixed(1)} frames/s over ${span.toFixed(1)} s, ` +
      `median frame ${median(gaps).toFixed(1)} ms, longest ${Math.max(...gaps).toFixed(1)} ms`,
  );
} finally {
  await browser.close();
  await core.stop();
  await rm(dir, { recursive: true, force: true });
}
