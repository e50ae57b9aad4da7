// The window under Xvfb (CTest runs this file inside xvfb-run): the real keldora, the embedded
// page, the bridge through WebKit, and the shutdown rule. Page-side steps are injected as a test
// script (KELDORA_TEST_SCRIPT, honoured only with KELDORA_TEST_HOOKS=1) that reports back through
// the hidden shell:test_report facility.
import { execFileSync } from "node:child_process";
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import {
  colourCount,
  exitWithin,
  processAlive,
  processGroupAlive,
  screenshotRoot,
  startKeldora,
  tempDir,
  testReport,
  writeScript,
} from "./support.mjs";

// Runs `body` (an async function source taking the bridge) once the page has drawn, and
// reports its result or its failure.
function pageScript(body, { closeAfter = false } = {}) {
  return `(async () => {
  const bridge = window.__KELDORA_BRIDGE__;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, check, ms = 20000, seen = () => "") => {
    const end = Date.now() + ms;
    while (!check()) {
      if (Date.now() > end) throw new Error("timed out waiting for " + what + " " + seen());
      await sleep(20);
    }
  };
  let report;
  try {
    await until("the page to render", () => document.body && document.body.innerText.trim().length > 0);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    // The bundled faces load when text first needs them; a picture before that shows the
    // fallback face.
    await document.fonts.ready;
    report = await (${body})(bridge, { sleep, until });
  } catch (error) {
    report = { failure: String(error) + (error && error.stack ? " at " + error.stack : "") };
  }
  await bridge.invoke("shell:test_report", report);
  ${closeAfter ? 'await bridge.invoke("shell:test_close");' : ""}
})();`;
}

function desktop(t, dataDir, script, extraEnv = {}) {
  return startKeldora(t, ["--data-dir", dataDir], {
    env: { KELDORA_TEST_HOOKS: "1", KELDORA_TEST_SCRIPT: script, ...extraEnv },
  });
}

test("opens the window, renders the page and carries commands and events", async (t) => {
  const dir = await tempDir(t);
  const script = await writeScript(
    dir,
    "round-trip.js",
    pageScript(
      `async (bridge, { until }) => {
        const seen = [];
        bridge.listen("service-log", (payload) => seen.push(payload.seq));
        const options = await bridge.invoke("get_project_options");
        await bridge.invoke("shell:test_emit", {
          name: "service-log",
          payload: { projectId: "p", serviceId: "s", command: "npm run dev", commandIndex: 0, totalCommands: 1, stream: "stdout", line: "x" },
          count: 5000,
        });
        await until("5000 events", () => seen.length >= 5000);
        let unknown = null;
        try { await bridge.invoke("no_such_command"); } catch (error) { unknown = error; }
        let evalBlocked = false;
        try { (0, eval)("1"); } catch { evalBlocked = true; }
        // Reaches the shell: sent when a session bus is there, refused by name when not.
        let notified = "sent";
        try {
          await bridge.invoke("shell:notify", { title: "api stopped unexpectedly", body: "Shop", projectId: "p", serviceId: "s" });
        } catch (error) { notified = error; }
        return {
          notified,
          options,
          inOrder: seen.every((seq, i) => seq === i),
          eventCount: seen.length,
          unknown,
          evalBlocked,
          href: location.href,
          size: [window.outerWidth, window.outerHeight],
        };
      }`,
    ),
  );
  const keldora = desktop(t, join(dir, "data"), script);
  const report = await testReport(keldora);
  assert.equal(report.failure, undefined, report.failure);

  const shot = await screenshotRoot("desktop-window.png");
  assert.ok(colourCount(shot) > 50, `the screenshot ${shot} looks blank`);

  assert.equal(report.href, "keldora://app/index.html");
  assert.ok(
    ["sent", "desktop notifications need a session bus"].includes(
      report.notified,
    ),
    String(report.notified),
  );
  assert.ok(
    Array.isArray(report.options) && report.options.length >= 1,
    "the seeded project",
  );
  assert.ok(report.options[0].project.id, "ProjectOptionPayload shape");
  assert.equal(report.eventCount, 5000);
  assert.ok(report.inOrder, "events reach the listener in emission order");
  assert.equal(report.unknown, "command no_such_command not found");
  assert.ok(report.evalBlocked, "the page's policy forbids eval");
  // Xvfb here is 1440×900 at scale 1: 80 % is 1152×720.
  assert.deepEqual(report.size, [1152, 720]);

  keldora.child.kill("SIGTERM");
  const { code } = await exitWithin(keldora, 30_000);
  assert.equal(code, 0, "SIGTERM runs the shutdown rule and exits 0");
});

test("shows the demonstration project's workspace in the bundled faces", async (t) => {
  const dir = await tempDir(t);
  const script = await writeScript(
    dir,
    "workspace.js",
    pageScript(
      `async (bridge, { until, sleep }) => {
        const enter = () =>
          [...document.querySelectorAll("button")].find((b) => b.textContent.includes("Enter Tindrake"));
        await until("the project picker", () => enter());
        enter().click();
        await until("four service cards", () => document.querySelectorAll('[data-slot="service-node"]').length === 4);
        // Faces load when text first needs them; the picture waits for them, as a user's eye would.
        await document.fonts.ready;
        await sleep(1500);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const face = (family) =>
          [...document.fonts].filter((f) => f.family.replace(/"/g, "") === family).map((f) => f.status);
        return {
          sans: getComputedStyle(document.body).fontFamily,
          spaceGrotesk: face("Space Grotesk"),
          checks: document.fonts.check('16px "Space Grotesk"'),
        };
      }`,
    ),
  );
  const keldora = desktop(t, join(dir, "data"), script);
  const report = await testReport(keldora);
  assert.equal(report.failure, undefined, report.failure);
  const shot = await screenshotRoot("desktop-workspace.png");
  assert.ok(colourCount(shot) > 50, `the screenshot ${shot} looks blank`);
  assert.match(report.sans, /^"?Space Grotesk"?,/);
  assert.ok(report.spaceGrotesk.includes("loaded"), JSON.stringify(report));
  keldora.child.kill("SIGTERM");
  await exitWithin(keldora, 30_000);
});

test("the terminal window runs a shell that takes keystrokes from the keyboard", async (t) => {
  const dir = await tempDir(t);
  // The login shell reads only this: a plain prompt, nothing slow.
  await writeFile(join(dir, ".bash_profile"), "PS1='$ '\n");
  const script = await writeScript(
    dir,
    "terminal.js",
    pageScript(
      `async (bridge, { until, sleep }) => {
        const button = (name) =>
          [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === name);
        await until("the project picker", () => button("Enter Tindrake"));
        button("Enter Tindrake").click();
        await until("the header", () => button("Terminal"));
        button("Terminal").click();
        await until("the shell", () => document.querySelector('[data-slot="terminal-view"][data-attach="reattach"]'));
        const terminal = window.__KELDORA_TERMINAL__;
        await until("the prompt", () => (terminal.lines().at(-1) ?? "").startsWith("$"));
        await bridge.invoke("shell:test_report", { stage: "ready" });
        // The test clicks into the window, and types once the terminal has the keyboard: on a
        // busy machine the click can land before the terminal is ready to take it.
        await until(
          "the keyboard",
          () => document.activeElement && document.activeElement.closest('[data-slot="terminal-view"]'),
          30000,
          () => String(document.activeElement && document.activeElement.outerHTML).slice(0, 200),
        );
        await bridge.invoke("shell:test_report", { stage: "focused" });
        // The test types now, with real key events through the window.
        await until("the output", () => terminal.lines().includes("desktop-42"), 30000, () => JSON.stringify(terminal.lines()));
        // The picture waits for the output to be drawn, not only parsed.
        await sleep(500);
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return {
          stage: "done",
          lines: terminal.lines(),
          caption: document.querySelector('[data-slot="terminal-caption"]').textContent,
        };
      }`,
    ),
  );
  const keldora = desktop(t, join(dir, "data"), script, { HOME: dir });
  const stage = (name) =>
    keldora
      .waitFor(new RegExp(`^KELDORA_TEST_REPORT \\{"(stage":"${name}|failure)`))
      .then((line) => JSON.parse(line.slice("KELDORA_TEST_REPORT ".length)));
  const ready = await stage("ready");
  assert.equal(ready.failure, undefined, ready.failure);
  // Xvfb has no window manager: the keyboard goes to the window under the pointer, and the
  // click puts the page's focus in the terminal (the window is centred, and the dialog in it).
  let focused = null;
  for (let attempt = 0; attempt < 5 && !focused; attempt++) {
    execFileSync("xdotool", ["mousemove", "720", "450", "click", "1"]);
    focused = await keldora
      .waitFor(/^KELDORA_TEST_REPORT \{"(stage":"focused|failure)/, 3000)
      .catch(() => null);
  }
  assert.ok(focused, "the terminal never took the keyboard");
  const focus = JSON.parse(focused.slice("KELDORA_TEST_REPORT ".length));
  assert.equal(focus.failure, undefined, focus.failure);
  execFileSync("xdotool", ["type", "--delay", "20", "echo desktop-$((6*7))"]);
  execFileSync("xdotool", ["key", "Return"]);
  const report = await stage("done");
  assert.equal(report.failure, undefined, report.failure);
  assert.equal(report.caption, "Terminal — ~");
  assert.ok(
    report.lines.includes("$ echo desktop-$((6*7))"),
    report.lines.join("\n"),
  );
  const shot = await screenshotRoot("desktop-terminal.png");
  assert.ok(colourCount(shot) > 50, `the screenshot ${shot} looks blank`);
  keldora.child.kill("SIGTERM");
  await exitWithin(keldora, 30_000);
});

test("Browse opens the native folder picker; cancelling leaves the directory, choosing replaces it", async (t) => {
  const dir = await tempDir(t);
  const folder = join(dir, "typed-folder");
  await mkdir(folder);
  // Typed with a trailing slash: the picker starts in the folder, but its own answer would come
  // back without the slash, so a field still holding the slash was left alone.
  const typed = `${folder}/`;
  const script = await writeScript(
    dir,
    "browse.js",
    pageScript(
      `async (bridge, { until, sleep }) => {
        const button = (text) =>
          [...document.querySelectorAll("button")].find((b) => b.textContent.includes(text));
        await until("the project picker", () => button("Enter Tindrake"));
        button("Enter Tindrake").click();
        await until("the header", () => button("New Service"));
        button("New Service").click();
        const field = () => document.getElementById("service-directory");
        await until("the service sheet", () => field());
        // A React field takes typing through its value setter and an input event.
        const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
        setValue.call(field(), ${JSON.stringify(typed)});
        field().dispatchEvent(new Event("input", { bubbles: true }));
        await sleep(100);
        const browse = () => document.querySelector('[data-slot="browse-folder"]');
        const enabledBefore = !browse().disabled;
        const pick = async (round) => {
          browse().click();
          await until("the picker to be asked for", () => browse().disabled);
          await bridge.invoke("shell:test_report", { stage: "picker-open", round });
          await until("the picker's answer", () => !browse().disabled, 60000);
          await sleep(100);
          return field().value;
        };
        const afterCancel = await pick(1);
        const afterChoice = await pick(2);
        return { stage: "done", enabledBefore, afterCancel, afterChoice };
      }`,
      { closeAfter: true },
    ),
  );
  const keldora = desktop(t, join(dir, "data"), script);
  const report = async (pattern) => {
    const line = await keldora.waitFor(
      new RegExp(`^KELDORA_TEST_REPORT \\{"(${pattern}|failure")`),
    );
    const value = JSON.parse(line.slice("KELDORA_TEST_REPORT ".length));
    assert.equal(value.failure, undefined, value.failure);
    return value;
  };
  const xdotool = (...args) =>
    execFileSync("xdotool", args, { encoding: "utf8", timeout: 30_000 }).trim();
  // Xvfb has no window manager: the dialog is given the keyboard before a key is pressed.
  const pressInPicker = async (key, screenshot) => {
    const picker = xdotool(
      "search",
      "--sync",
      "--name",
      "^Choose a folder$",
    ).split("\n")[0];
    // The dialog draws its file list a moment after it maps.
    await new Promise((r) => setTimeout(r, 1500));
    if (screenshot) {
      const shot = await screenshotRoot(screenshot);
      assert.ok(colourCount(shot) > 50, `the screenshot ${shot} looks blank`);
    }
    xdotool("windowfocus", "--sync", picker);
    xdotool("key", key);
  };

  await report('stage":"picker-open","round":1');
  await pressInPicker("Escape", "desktop-folder-picker.png");
  await report('stage":"picker-open","round":2');
  // The "_Select" button's mnemonic.
  await pressInPicker("alt+s");
  const done = await report('stage":"done"');
  assert.ok(done.enabledBefore, "Browse is enabled in the window");
  assert.equal(done.afterCancel, typed);
  assert.equal(done.afterChoice, folder);
  const { code } = await exitWithin(keldora, 30_000);
  assert.equal(code, 0);
});

test("closing the window stops running services and terminal sessions, then exits 0", async (t) => {
  const dir = await tempDir(t);
  const pids = join(dir, "pids");
  const script = await writeScript(
    dir,
    "shutdown.js",
    pageScript(
      `async (bridge, { until }) => {
        const logs = [];
        let terminal = "";
        // Outputs are computed ($((6*7))), so the echoed command lines never match them.
        bridge.listen("service-log", (p) => logs.push(p.line));
        bridge.listen("pty-output", (p) => (terminal += p.data));
        const option = await bridge.invoke("create_project", { payload: { name: "Shutdown check" } });
        const projectId = option.project.id;
        const services = [];
        for (const name of ["alpha", "beta"]) {
          const service = await bridge.invoke("create_service", {
            payload: {
              projectId,
              name,
              // The launcher execs the command, so the steps run in a shell of their own.
              commands: ["sh -c 'echo $$ > ${pids}/" + name + " && echo ready-$((6*7))-" + name + " && exec sleep 300'"],
            },
          });
          services.push(service.id);
        }
        for (const serviceId of services) await bridge.invoke("start_service", { projectId, serviceId });
        await until("both services", () => ["alpha", "beta"].every((n) => logs.some((l) => l === "ready-42-" + n)), 20000, () => JSON.stringify(logs));
        const { sessionId } = await bridge.invoke("pty_spawn", { payload: {} });
        await bridge.invoke("pty_write", { payload: { sessionId, data: "echo $$ > ${pids}/terminal; echo pty-ready-$((40+2))\\n" } });
        await until("the terminal", () => terminal.includes("pty-ready-42"), 20000, () => JSON.stringify(terminal));
        const running = await bridge.invoke("list_running_services", { projectId });
        return { running: running.length, terminal };
      }`,
      { closeAfter: true },
    ),
  );
  await mkdir(pids);
  const keldora = desktop(t, join(dir, "data"), script);
  const report = await testReport(keldora);
  assert.equal(report.failure, undefined, report.failure);
  assert.equal(report.running, 2);

  const { code } = await exitWithin(keldora, 30_000);
  assert.equal(code, 0);
  for (const name of ["alpha", "beta"]) {
    const pgid = Number((await readFile(join(pids, name), "utf8")).trim());
    assert.equal(
      processGroupAlive(pgid),
      false,
      `service ${name} (group ${pgid}) was stopped`,
    );
  }
  const shell = Number((await readFile(join(pids, "terminal"), "utf8")).trim());
  // Closing the terminal hangs the shell up; it leaves on its own, a moment later.
  const deadline = Date.now() + 10_000;
  while (processAlive(shell) && Date.now() < deadline)
    await new Promise((r) => setTimeout(r, 50));
  assert.equal(processAlive(shell), false, "the terminal's shell was ended");
});

test("closing the window with nothing running exits at once", async (t) => {
  const dir = await tempDir(t);
  const script = await writeScript(
    dir,
    "close.js",
    pageScript(`async () => ({ ready: true })`, { closeAfter: true }),
  );
  const keldora = desktop(t, join(dir, "data"), script);
  await testReport(keldora);
  const started = Date.now();
  const { code } = await exitWithin(keldora, 15_000);
  assert.equal(code, 0);
  assert.ok(Date.now() - started < 10_000, "no waiting when nothing runs");
});

test("an unusable data directory ends start-up with the error on stderr", async (t) => {
  const dir = await tempDir(t);
  const file = join(dir, "a-file");
  await writeFile(file, "");
  const keldora = startKeldora(t, ["--data-dir", join(file, "data")]);
  const { code, stderr } = await exitWithin(keldora, 30_000);
  assert.notEqual(code, 0);
  assert.match(stderr, /^keldora: fatal: \S/m);
});
