// The terminal window against the real core: keldora in web mode, the header's "Terminal"
// button, a real login shell (bash, in a home of the test's own with a plain prompt) on a real
// pseudo-terminal, typed into with Chromium's keyboard.
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import {
  checkKeldora,
  keldoraCall,
  openCorePage,
} from "./support/core-server.mjs";

let home;
let session;
let page;
let consoleErrors;

before(async () => {
  checkKeldora();
  home = await mkdtemp(join(tmpdir(), "keldora-ui-terminal-"));
  // The login shell reads only this: a fixed prompt and nothing slow.
  await writeFile(join(home, ".bash_profile"), "PS1='$ '\n");
  const dataDir = join(home, "data");
  keldoraCall(dataDir, "create_project", { payload: { name: "Shell Check" } });
  process.env.HOME = home;
  session = await openCorePage(dataDir);
  ({ page, consoleErrors } = session);
  await page.getByRole("button", { name: "Enter Shell Check" }).click();
});

after(async () => {
  await session?.close();
  if (home) await rm(home, { recursive: true, force: true });
});

const terminalWindow = () => page.locator('[data-slot="terminal-window"]');
const view = () => page.locator('[data-slot="terminal-view"]');
const lines = () =>
  page.evaluate(() => window.__KELDORA_TERMINAL__?.lines() ?? []);
const core = (cmd, args = {}) =>
  page.evaluate(
    ({ cmd, args }) => window.__KELDORA_BRIDGE__.invoke(cmd, args),
    { cmd, args },
  );

/**
 * Opens the window and waits for the view to have reattached: a first opening starts the
 * session and then binds again to repaint it from the core's history, and keys typed in
 * between would go to the widget being replaced.
 */
async function openTerminal() {
  await page.getByRole("button", { name: "Terminal", exact: true }).click();
  const view = page.locator(
    '[data-slot="terminal-view"][data-initialized="true"][data-attach="reattach"]',
  );
  await view.waitFor();
  return view.getAttribute("data-session-id");
}

/** Types `command` and Enter, then waits for a line that is exactly `expected`. */
async function run(command, expected) {
  await page.keyboard.type(command);
  await page.keyboard.press("Enter");
  await page.waitForFunction(
    (line) => window.__KELDORA_TERMINAL__.lines().includes(line),
    expected,
  );
}

async function closeWithButton(name) {
  await page.getByRole("button", { name, exact: true }).click();
  await terminalWindow().waitFor({ state: "detached" });
}

test("the window opens a login shell in the home directory and shows what it prints", async () => {
  const sessionId = await openTerminal();
  assert.match(sessionId, /^[0-9a-f-]{36}$/);
  assert.equal(
    await page.locator('[data-slot="terminal-caption"]').textContent(),
    "Terminal — ~",
  );
  // Computed outputs never equal the echoed command line.
  await run("shopt -q login_shell && echo login-$((6*7))", "login-42");
  await run("pwd", home);
  await run("echo hi", "hi");
});

test("closing and reopening shows the same session with its earlier output", async () => {
  const before = await page
    .locator('[data-slot="terminal-view"]')
    .getAttribute("data-session-id");
  // The window's chord leaves it from the shell (Escape and Tab belong to the shell) and gives
  // the focus back to the button that opened it.
  assert.equal(
    await page.locator('[data-slot="terminal-leave-hint"]').textContent(),
    "Ctrl+Shift+X to leave",
  );
  await page.keyboard.press("Control+Shift+X");
  await terminalWindow().waitFor({ state: "detached" });
  await page.waitForFunction(
    () => document.activeElement?.textContent?.trim() === "Terminal",
  );
  // The shell keeps running in the core and keeps printing while no window shows it.
  const sessions = await core("pty_list_sessions");
  assert.ok(
    sessions.some((s) => s.sessionId === before),
    JSON.stringify(sessions),
  );
  await core("pty_write", {
    payload: { sessionId: before, data: "echo while-closed-$((6*7))\n" },
  });

  assert.equal(await openTerminal(), before);
  await page.waitForFunction(() =>
    window.__KELDORA_TERMINAL__.lines().includes("while-closed-42"),
  );
  const shown = await lines();
  assert.ok(shown.includes("hi"), shown.join("\n"));

  // Output of another session never reaches this window.
  const other = await core("pty_spawn", { payload: {} });
  await core("pty_write", {
    payload: { sessionId: other.sessionId, data: "echo other-$((6*7))\n" },
  });
  await run("echo mine-$((6*7))", "mine-42");
  await page.waitForTimeout(300);
  assert.ok(!(await lines()).includes("other-42"));
  await core("pty_close", { payload: { sessionId: other.sessionId } });
});

test("a terminal reopened while output streams shows every line exactly once", async () => {
  // Numbered lines for a second or two; the window closes and reopens in the middle of them.
  await run(
    "for i in $(seq 1 800); do echo stream-$i; sleep 0.002; done; echo streamed-$((6*7))",
    "stream-1",
  );
  await closeWithButton("Close window");
  await page.waitForTimeout(200);
  await openTerminal();
  await page.waitForFunction(
    () => window.__KELDORA_TERMINAL__.lines().includes("streamed-42"),
    null,
    { timeout: 60_000 },
  );
  const counts = new Map();
  for (const line of await lines()) {
    const match = /^stream-(\d+)$/.exec(line);
    if (match) counts.set(match[1], (counts.get(match[1]) ?? 0) + 1);
  }
  const wrong = [];
  for (let i = 1; i <= 800; i++)
    if (counts.get(String(i)) !== 1)
      wrong.push(`stream-${i} × ${counts.get(String(i)) ?? 0}`);
  assert.deepEqual(wrong, []);
});

test("maximising sends the new grid size to the shell", async () => {
  const sizeLine = (size) => `${size.rows} ${size.cols}`;
  const normal = await page.evaluate(() => window.__KELDORA_TERMINAL__.size());
  await run("stty size", sizeLine(normal));

  await page.getByRole("button", { name: "Maximize window" }).click();
  await page.waitForFunction((n) => {
    const size = window.__KELDORA_TERMINAL__.size();
    return size.rows > n.rows && size.cols > n.cols;
  }, normal);
  const maximised = await page.evaluate(() =>
    window.__KELDORA_TERMINAL__.size(),
  );
  // The button took the focus; a click in the view gives it back to the shell.
  await view().click();
  await run("stty size", sizeLine(maximised));

  await page.getByRole("button", { name: "Restore window size" }).click();
  await page.waitForFunction(
    (n) => window.__KELDORA_TERMINAL__.size().rows === n.rows,
    normal,
  );
  await view().click();
  await run("clear; stty size", sizeLine(normal));
});

test("multibyte output arrives whole, however the reads cut it", async () => {
  // 3,000 × (a four-byte emoji and two three-byte CJK characters): reads of 4 KiB end
  // inside characters all the time. Octal escapes keep the typed command ASCII.
  await run(
    "for i in $(seq 3000); do printf '\\360\\237\\230\\200\\346\\274\\242\\345\\255\\227'; done; echo; echo end-$((6*7))",
    "end-42",
  );
  const text = (await lines()).join("\n");
  assert.ok(!text.includes("\uFFFD"), "no replacement characters");
  assert.equal(text.split("😀漢字").length - 1, 3000);
});

test("exit ends the session with a note and closes the window; the next opening starts afresh", async () => {
  const ended = await page
    .locator('[data-slot="terminal-view"]')
    .getAttribute("data-session-id");
  await page.keyboard.type("exit");
  await page.keyboard.press("Enter");
  await terminalWindow().waitFor({ state: "detached" });
  assert.equal((await lines()).at(-1), "[Process exited]");

  const fresh = await openTerminal();
  assert.notEqual(fresh, ended);
  await run("echo again-$((6*7))", "again-42");
  await closeWithButton("Close window");

  // A session the core no longer has is not reattached to: the opening starts another.
  await core("pty_close", { payload: { sessionId: fresh } });
  const another = await openTerminal();
  assert.notEqual(another, fresh);
  await run("echo another-$((6*7))", "another-42");
  await closeWithButton("Close window");
});

test("the page logged no errors", () => {
  // The browser's own request for a site icon that the app does not have is not the page's.
  assert.deepEqual(
    consoleErrors.filter((text) => !text.includes("404 (Not Found)")),
    [],
  );
});
