// A page whose connection to the core drops: it says "Reconnecting…" and takes no input while
// the link is down, and once it is back it shows what changed meanwhile. The link is cut in the
// browser (the core keeps running, so the page's address stays valid).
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

let dir;
let dataDir;
let session;
let page;
let projectId;
// While true the page's socket and its reachability check both fail, as when the link is down.
let down = false;
const sockets = [];

before(async () => {
  checkKeldora();
  dir = await mkdtemp(join(tmpdir(), "keldora-ui-reconnect-"));
  dataDir = join(dir, "data");
  projectId = keldoraCall(dataDir, "create_project", {
    payload: { name: "Reconnect Check" },
  }).project.id;
  keldoraCall(dataDir, "create_service", {
    payload: {
      projectId,
      name: "alpha",
      directory: dir,
      commands: ["sleep 1000"],
    },
  });
  session = await openCorePage(dataDir, {
    async beforeLoad(page) {
      await page.routeWebSocket(/\/__keldora\/socket/, (socket) => {
        if (down) {
          socket.close();
          return;
        }
        socket.connectToServer();
        sockets.push(socket);
      });
      await page.route(/\/__keldora\/ping/, (route) =>
        down ? route.abort() : route.continue(),
      );
    },
  });
  page = session.page;
  await page.getByRole("button", { name: "Enter Reconnect Check" }).click();
});

after(async () => {
  await session?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const card = (name) =>
  page.locator('[data-slot="service-node"]', {
    has: page.locator('[data-slot="node-title"]', { hasText: name }),
  });

test("a lost connection says so, takes no input, and resyncs the services once back", async () => {
  await card("alpha").waitFor();
  const notice = page.locator('[data-slot="reconnecting"]');
  assert.equal(await notice.count(), 0);

  down = true;
  for (const socket of sockets.splice(0)) await socket.close();
  await notice.waitFor();
  assert.equal(await notice.textContent(), "Reconnecting…");
  assert.equal(
    await page.locator('[data-slot="app-content"]').getAttribute("inert"),
    "",
  );

  // Made while the page cannot hear of it.
  keldoraCall(dataDir, "create_service", {
    payload: {
      projectId,
      name: "beta",
      directory: dir,
      commands: ["sleep 1000"],
    },
  });
  down = false;
  await notice.waitFor({ state: "detached", timeout: 30_000 });
  await card("beta").waitFor();
  assert.equal(
    await page.locator('[data-slot="app-content"]').getAttribute("inert"),
    null,
  );
});
