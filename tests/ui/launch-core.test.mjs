// Launch against the real core: a stack of three services that depend on each other, each with a
// readiness check (db: its port, after a setup command; api: an HTTP answer; web: a line of its
// output). Launch sends the starts; the core holds each service until what it depends on is
// ready, and the cards say what each one waits for.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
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
let session;
let page;
let projectId;
const ids = {};
const ports = {};

// A port nothing listens on right now.
function freePort() {
  return execFileSync("python3", [
    "-c",
    "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])",
  ])
    .toString()
    .trim();
}

before(async () => {
  checkKeldora();
  dir = await mkdtemp(join(tmpdir(), "keldora-ui-launch-"));
  const dataDir = join(dir, "data");
  projectId = keldoraCall(dataDir, "create_project", {
    payload: { name: "Launch Check" },
  }).project.id;
  ports.db = freePort();
  ports.api = freePort();
  const listen = `exec python3 -c "import socket, time; time.sleep(1); s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1', ${ports.db})); s.listen(); time.sleep(600)"`;
  const services = [
    [
      "db",
      {
        commands: ["sleep 1", listen],
        port: ports.db,
        readiness: { kind: "port" },
      },
    ],
    [
      "api",
      {
        commands: [`exec python3 -m http.server ${ports.api} --bind 127.0.0.1`],
        readiness: {
          kind: "http",
          target: `http://127.0.0.1:${ports.api}/`,
        },
        dependsOn: ["db"],
      },
    ],
    [
      "web",
      {
        commands: ["sleep 1; echo 'ready in 7 ms'; exec sleep 600"],
        readiness: { kind: "log", target: "ready in \\d+ ms" },
        dependsOn: ["api"],
      },
    ],
  ];
  for (const [name, fields] of services) {
    const dependsOn = (fields.dependsOn ?? []).map((d) => ids[d]);
    const created = keldoraCall(dataDir, "create_service", {
      payload: { projectId, name, directory: dir, ...fields, dependsOn },
    });
    ids[name] = created.id;
  }
  session = await openCorePage(dataDir);
  ({ page } = session);
});

after(async () => {
  await session?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const card = (name) =>
  page.locator(`[data-slot="service-node"][data-service-id="${ids[name]}"]`);
const badge = (name) => card(name).locator('[data-slot="node-status"]');

test("Launch brings the stack up in order, each card saying what it waits for", async () => {
  await page
    .locator(`[data-slot="project-card"][data-project-id="${projectId}"]`)
    .getByRole("button", { name: "Enter Launch Check" })
    .click();
  await card("web").waitFor();

  // Every sentence a card shows while the stack comes up, in the order they came.
  await page.evaluate(() => {
    window.__seen = [];
    const record = () => {
      for (const node of document.querySelectorAll(
        '[data-slot="service-node"]',
      )) {
        const text = node.querySelector(
          '[data-slot="node-phase-text"]',
        )?.textContent;
        const entry = `${node.dataset.serviceId}: ${text}`;
        if (
          text &&
          window.__seen.at(-1) !== entry &&
          !window.__seen.includes(entry)
        ) {
          window.__seen.push(entry);
        }
      }
    };
    new MutationObserver(record).observe(document.body, {
      subtree: true,
      childList: true,
      characterData: true,
    });
  });
  await page.locator('[data-slot="launch-stop"]').click();
  for (const name of ["db", "api", "web"]) {
    await badge(name)
      .and(page.locator('[data-status="running"]'))
      .waitFor({ timeout: 60_000 });
  }
  const seen = await page.evaluate(() => window.__seen);
  const at = (text) => seen.indexOf(text);
  const said = (name, text) => `${ids[name]}: ${text}`;
  assert.ok(at(said("db", "Setup 1 of 1")) >= 0, seen.join("\n"));
  assert.ok(
    at(said("db", `Starting — waiting for port ${ports.db}`)) >= 0,
    seen.join("\n"),
  );
  assert.ok(
    at(said("api", `Waiting for db (port ${ports.db})`)) >= 0,
    seen.join("\n"),
  );
  assert.ok(
    at(said("web", `Waiting for api (http://127.0.0.1:${ports.api}/)`)) >= 0,
    seen.join("\n"),
  );
  assert.ok(
    at(said("web", "Starting — waiting for log /ready in \\d+ ms/")) >= 0,
    seen.join("\n"),
  );

  // Stop takes the whole stack down.
  await page.locator('[data-slot="launch-stop"]').click();
  for (const name of ["db", "api", "web"]) {
    await badge(name)
      .and(page.locator('[data-status="stopped"]'))
      .waitFor({ timeout: 30_000 });
  }
});
