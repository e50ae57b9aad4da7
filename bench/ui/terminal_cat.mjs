#!/usr/bin/env node
// `cat` of a big text file in the terminal window, through web mode into headless Chromium:
// how fast the page takes a flood of terminal output, and whether it stays responsive meanwhile.
// Prints figures; asserts nothing.
//
//   node bench/ui/terminal_cat.mjs [megabytes]   (default 20)
//
// Needs keldora built with the page (scripts/build.sh); KELDORA_BIN overrides its path. The file
// is lines of 80 bytes ending with a marker line. Figures, each from the command's Enter to the
// marker:
// - bridge only: the same `cat` in a session of its own with no window, the page only counting
//   the pty-output bytes that reach it (web mode's transport, no terminal widget);
// - terminal window: typed into the window's shell, until the marker is drawn on screen;
// - for each, the longest main-thread task (PerformanceObserver "longtask");
// - core only: bench/pty's pty_bench (`yes | head -c 50M` into a counting sink, no page), when
//   built (KELDORA_PTY_BENCH overrides its path; KELDORA_PTY_BENCH=skip leaves it out).
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, open, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { REPO_ROOT, launchBrowser } from "../../tests/ui/support/browser.mjs";
import {
  checkKeldora,
  keldoraCall,
  serveCore,
} from "../../tests/ui/support/core-server.mjs";

const megabytes = Math.max(1, Number(process.argv[2] ?? 20));
const MARKER = "cat-bench-marker-line";
checkKeldora();

const home = await mkdtemp(join(tmpdir(), "keldora-terminal-cat-"));
// The login shell reads only this: a plain prompt, nothing slow.
await writeFile(join(home, ".bash_profile"), "PS1='$ '\n");
const file = join(home, "big.txt");
{
  const handle = await open(file, "w");
  const line = (i) =>
    `${String(i).padStart(7, "0")} ${"abcdefghij".repeat(7)}.\n`;
  const lines = Math.ceil((megabytes * 1_000_000) / 80);
  const block = 10_000;
  for (let from = 0; from < lines; from += block) {
    let text = "";
    for (let i = from; i < Math.min(lines, from + block); i++) text += line(i);
    await handle.write(text);
  }
  await handle.write(`${MARKER}\n`);
  await handle.close();
}
const bytes = Math.ceil((megabytes * 1_000_000) / 80) * 80 + MARKER.length + 1;

const dataDir = join(home, "data");
keldoraCall(dataDir, "create_project", { payload: { name: "Cat Bench" } });
process.env.HOME = home;
const core = await serveCore(dataDir);
const browser = await launchBrowser();
try {
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(300_000);
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries())
        window.__longTasks.push(entry.duration);
    }).observe({ type: "longtask", buffered: true });
  });
  await page.goto(core.url);
  await page.getByRole("button", { name: "Enter Cat Bench" }).click();

  const bridgeOnly = await page.evaluate(
    async ({ file, marker }) => {
      const bridge = window.__KELDORA_BRIDGE__;
      const { sessionId } = await bridge.invoke("pty_spawn", { payload: {} });
      let received = 0;
      let tail = "";
      let start = 0;
      const done = new Promise((resolve) => {
        const unlisten = bridge.listen("pty-output", (payload) => {
          if (payload.sessionId !== sessionId || start === 0) return;
          received += payload.data.length;
          tail = (tail + payload.data).slice(-200);
          if (tail.includes(`${marker}\r\n`)) {
            unlisten();
            resolve(performance.now());
          }
        });
      });
      // Let the shell reach its prompt first.
      await new Promise((resolve) => setTimeout(resolve, 1000));
      window.__longTasks.length = 0;
      start = performance.now();
      await bridge.invoke("pty_write", {
        payload: { sessionId, data: `cat ${file}\n` },
      });
      const end = await done;
      await bridge.invoke("pty_close", { payload: { sessionId } });
      return { ms: end - start, received, longTasks: [...window.__longTasks] };
    },
    { file, marker: MARKER },
  );

  await page.getByRole("button", { name: "Terminal", exact: true }).click();
  await page
    .locator(
      '[data-slot="terminal-view"][data-initialized="true"][data-attach="reattach"]',
    )
    .waitFor();
  await page.waitForFunction(() =>
    (window.__KELDORA_TERMINAL__.lines().at(-1) ?? "").startsWith("$"),
  );
  const windowRun = await page.evaluate(
    async ({ file, marker }) => {
      window.__longTasks.length = 0;
      const rows = document.querySelector(
        '[data-slot="terminal-view"] .xterm-rows',
      );
      const start = performance.now();
      window.__KELDORA_TERMINAL__.type(`cat ${file}\r`);
      const drawnAt = await new Promise((resolve) => {
        const check = () => {
          if (rows.textContent.includes(marker)) resolve(performance.now());
          else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      });
      await new Promise((resolve) => setTimeout(resolve, 500));
      return { ms: drawnAt - start, longTasks: [...window.__longTasks] };
    },
    { file, marker: MARKER },
  );

  const rate = (ms) => (bytes / 1e6 / (ms / 1000)).toFixed(1);
  const tasks = (list) =>
    `longest main-thread task ${Math.max(0, ...list).toFixed(0)} ms (${list.length} over 50 ms, ${list.filter((d) => d > 200).length} over 200 ms)`;
  console.log(
    `file:                      ${(bytes / 1e6).toFixed(1)} MB of 80-byte lines`,
  );
  console.log(
    `bridge only (web mode):    ${(bridgeOnly.ms / 1000).toFixed(2)} s = ${rate(bridgeOnly.ms)} MB/s (${(bridgeOnly.received / 1e6).toFixed(1)} M characters received); ${tasks(bridgeOnly.longTasks)}`,
  );
  console.log(
    `terminal window (drawn):   ${(windowRun.ms / 1000).toFixed(2)} s = ${rate(windowRun.ms)} MB/s; ${tasks(windowRun.longTasks)}`,
  );
} finally {
  await browser.close();
  await core.stop();
  await rm(home, { recursive: true, force: true });
}

const ptyBench =
  process.env.KELDORA_PTY_BENCH ??
  join(REPO_ROOT, "build", "bench", "pty", "pty_bench");
if (ptyBench !== "skip" && existsSync(ptyBench)) {
  const result = spawnSync(ptyBench, [], {
    env: { ...process.env, SHELL: "/bin/bash" },
    encoding: "utf8",
  });
  for (const line of result.stdout.split("\n")) {
    if (line.startsWith("throughput"))
      console.log(`core only (pty_bench):     ${line}`);
  }
} else {
  console.log(
    "core only: build bench/pty (pty_bench) for the figure without the page",
  );
}
