// Desktop notifications in web mode against the real core: a service that crashes while the
// window is not focused is announced once through the browser's Notification API, and choosing
// the notification opens the service's logs. The browser's Notification is a recording stand-in
// installed by this test; the service, its crash and the core are real.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import {
  checkKeldora,
  keldoraCall,
  openCorePage,
} from "./support/core-server.mjs";

const CRASH = "bash -c 'sleep 1; exit 3'";

let dir;
let session;
let page;
let projectId;
let serviceId;

// Runs in the page before its scripts: notifications are recorded rather than shown (permission
// already granted), and the window reports that it does not have the focus.
function standIns() {
  window.__shown = [];
  class RecordingNotification {
    static permission = "granted";
    static requestPermission = async () => "granted";
    constructor(title, options = {}) {
      this.title = title;
      this.body = options.body;
      this.onclick = null;
      window.__shown.push(this);
    }
    close() {}
  }
  window.Notification = RecordingNotification;
  document.hasFocus = () => false;
}

before(async () => {
  checkKeldora();
  dir = await mkdtemp(join(tmpdir(), "keldora-ui-notify-"));
  const dataDir = join(dir, "data");
  projectId = keldoraCall(dataDir, "create_project", {
    payload: { name: "Shop" },
  }).project.id;
  serviceId = keldoraCall(dataDir, "create_service", {
    payload: { projectId, name: "worker", commands: [CRASH], directory: dir },
  }).id;
  session = await openCorePage(dataDir, { initScript: standIns });
  ({ page } = session);
});

after(async () => {
  await session?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

test("a crash while the window is away notifies once, and the notification opens its logs", async () => {
  await page.getByRole("button", { name: "Enter Shop" }).click();
  const card = page.locator(
    `[data-slot="service-node"][data-service-id="${serviceId}"]`,
  );
  await card.locator('[data-action="start"]').click();

  await page.waitForFunction(() => window.__shown.length > 0, null, {
    timeout: 20_000,
  });
  // Nothing else is on its way: the crash was announced once.
  await page.waitForTimeout(1000);
  const shown = await page.evaluate(() =>
    window.__shown.map((n) => [n.title, n.body]),
  );
  assert.deepEqual(shown, [
    [
      "worker stopped unexpectedly",
      `Shop: Command \`${CRASH}\` failed with exit code 3`,
    ],
  ]);

  const panel = page.locator('[data-slot="service-logs-panel"]');
  assert.equal(await panel.count(), 0);
  await page.evaluate(() => window.__shown[0].onclick());
  await panel.waitFor();
  await page.waitForFunction(() =>
    window.__KELDORA_LOGS__
      .lines()
      .some((line) => line.includes("exit code 3")),
  );
  assert.deepEqual(session.consoleErrors, []);
});
