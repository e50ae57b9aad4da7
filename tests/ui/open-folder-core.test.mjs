// A project from a folder's keldora.yaml, against the real core: "Open a folder…" on the picker
// reads the file, shows what it would make and creates the project linked to it; a broken file
// shows its errors with line and column; the file edited on disk is offered for reload, and the
// reload brings its changes in.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { checkKeldora, openCorePage } from "./support/core-server.mjs";

let dir;
let dataDir;
let shop;
let broken;
let session;
let page;

const FILE = `name: Folder Shop
services:
  db:
    commands: ["sleep 300"]
  api:
    commands: ["sleep 301"]
    dependsOn: [db]
    readiness: {kind: http, target: "http://localhost:3999/health"}
`;

before(async () => {
  checkKeldora();
  dir = await mkdtemp(join(tmpdir(), "keldora-ui-folder-"));
  dataDir = join(dir, "data");
  shop = join(dir, "shop");
  broken = join(dir, "broken");
  await mkdir(shop);
  await mkdir(broken);
  await writeFile(join(shop, "keldora.yaml"), FILE);
  await writeFile(
    join(broken, "keldora.yaml"),
    "name: Broken\nservices:\n  api:\n    commands: [x]\n    readiness: {kind: tcp}\n",
  );
  session = await openCorePage(dataDir);
  ({ page } = session);
});

after(async () => {
  await session?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const dialog = () => page.locator('[data-slot="open-folder-dialog"]');

async function preview(folder) {
  await dialog().getByLabel("Folder or file").fill(folder);
  await dialog().getByRole("button", { name: "Preview" }).click();
}

test("a broken file shows its errors with line, column and key, and creates nothing", async () => {
  await page.getByRole("button", { name: "Open a folder…" }).click();
  await preview(broken);
  const error = dialog().locator('[data-slot="open-folder-error"]');
  await error.waitFor();
  assert.match(
    await error.innerText(),
    /5:\d+: services\.api\.readiness\.kind: expected one of/,
  );
  assert.ok(
    await dialog().getByRole("button", { name: "Create project" }).isDisabled(),
  );
  await dialog().getByRole("button", { name: "Cancel" }).click();
  await dialog().waitFor({ state: "detached" });
});

test("a folder with a keldora.yaml is previewed, then created as a project linked to it", async () => {
  await page.getByRole("button", { name: "Open a folder…" }).click();
  await preview(shop);
  const services = dialog().locator('[data-slot="open-folder-service"]');
  await services.first().waitFor();
  const texts = await services.allInnerTexts();
  assert.equal(texts.length, 2, texts.join("\n---\n"));
  const api = texts.find((text) => text.startsWith("api"));
  assert.match(api, /sleep 301/);
  assert.match(api, /depends on: db/);
  assert.match(api, /ready when: http http:\/\/localhost:3999\/health/);

  await dialog().getByRole("button", { name: "Create project" }).click();
  await page.locator('[data-slot="app-header"]').waitFor();
  await page
    .locator('[data-slot="service-node"][data-service-id="api"]')
    .waitFor();
});

test("the file edited on disk is offered for reload, and the reload brings the changes in", async () => {
  await writeFile(
    join(shop, "keldora.yaml"),
    FILE.replace("sleep 300", "sleep 302") +
      '  worker:\n    commands: ["sleep 303"]\n',
  );
  const notice = page.locator('[data-slot="project-file-notice"]');
  await notice.waitFor({ timeout: 15_000 });
  assert.match(
    await notice.innerText(),
    /1 added \(worker\), 1 changed \(db\)/,
  );
  await notice.getByRole("button", { name: "Reload" }).click();
  await notice.waitFor({ state: "detached" });
  await page
    .locator('[data-slot="service-node"][data-service-id="worker"]')
    .waitFor();
});
