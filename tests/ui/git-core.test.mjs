// The branch controls against the real core: keldora in web mode on a fresh database, with git
// repositories made by the test and a login shell whose rc file prints a banner. The header,
// the cards and the sheet read the core's git state; the menu fetches, filters and switches.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { artifactsDir } from "./support/browser.mjs";
import {
  checkKeldora,
  keldoraCall,
  openCorePage,
} from "./support/core-server.mjs";

const GIT_ENV = {
  ...process.env,
  GIT_AUTHOR_NAME: "Test",
  GIT_AUTHOR_EMAIL: "test@example.invalid",
  GIT_COMMITTER_NAME: "Test",
  GIT_COMMITTER_EMAIL: "test@example.invalid",
  GIT_CONFIG_GLOBAL: "/dev/null",
};

const git = (cwd, ...args) =>
  execFileSync("git", args, { cwd, env: GIT_ENV, encoding: "utf8" }).trim();

async function repository(path, branches = []) {
  await mkdir(path, { recursive: true });
  git(path, "init", "-q", "-b", "main");
  await writeFile(join(path, "README"), "first\n");
  git(path, "add", "README");
  git(path, "commit", "-q", "-m", "first");
  for (const branch of branches) git(path, "branch", branch);
}

let dir;
let session;
let page;
let home;
const projects = {};
let mono;

before(async () => {
  checkKeldora();
  dir = await mkdtemp(join(tmpdir(), "keldora-ui-git-"));
  // Git runs through the user's login shell; an rc file that prints must not disturb it.
  home = process.env.HOME;
  process.env.HOME = join(dir, "home");
  await mkdir(process.env.HOME);
  await writeFile(
    join(process.env.HOME, ".bashrc"),
    'echo "Welcome to the test machine"\n',
  );

  // One repository for two services; a branch that tracks a file the tree holds untracked, so
  // that checking it out fails.
  mono = join(dir, "mono");
  await repository(mono, ["feature/login", "develop"]);
  git(mono, "checkout", "-q", "-b", "Feature-X");
  await writeFile(join(mono, "conflict.txt"), "tracked on Feature-X\n");
  git(mono, "add", "conflict.txt");
  git(mono, "commit", "-q", "-m", "conflict");
  git(mono, "checkout", "-q", "main");
  await writeFile(join(mono, "conflict.txt"), "untracked here\n");
  await writeFile(join(mono, "README"), "changed\n");
  await mkdir(join(mono, "api"));
  await mkdir(join(mono, "web"));
  await repository(join(dir, "left"));
  await repository(join(dir, "right"));

  const dataDir = join(dir, "data");
  const layouts = {
    Mono: [
      ["api", join(mono, "api")],
      ["web", join(mono, "web")],
    ],
    Split: [
      ["left", join(dir, "left")],
      ["right", join(dir, "right")],
    ],
  };
  for (const [name, services] of Object.entries(layouts)) {
    const projectId = keldoraCall(dataDir, "create_project", {
      payload: { name },
    }).project.id;
    projects[name] = { id: projectId, services: {} };
    for (const [service, directory] of services) {
      projects[name].services[service] = keldoraCall(
        dataDir,
        "create_service",
        {
          payload: {
            projectId,
            name: service,
            commands: ["sleep 30"],
            directory,
          },
        },
      ).id;
    }
  }
  session = await openCorePage(dataDir);
  ({ page } = session);
});

after(async () => {
  await session?.close();
  if (home !== undefined) process.env.HOME = home;
  if (dir) await rm(dir, { recursive: true, force: true });
});

const header = () => page.locator('[data-slot="app-header"]');
const switcher = () => header().locator('[data-slot="branch-switcher"]');
const menu = () => page.locator('[data-slot="branch-picker"]');

async function openProject(name) {
  if (await header().count()) {
    await header().locator('[data-slot="project-menu-trigger"]').click();
    await page.getByRole("menuitem", { name: "Projects" }).click();
  }
  await page.getByRole("button", { name: `Enter ${name}` }).click();
  await header().waitFor();
}

async function menuItems() {
  return menu()
    .locator('[data-slot="branch-item"]')
    .evaluateAll((items) =>
      items.map((item) => item.getAttribute("data-value")),
    );
}

test("one repository: the header shows the shared branch with the dirty dot", async () => {
  await openProject("Mono");
  await switcher().waitFor();
  assert.equal(
    await switcher().locator('[data-slot="branch-current"]').textContent(),
    "main",
  );
  assert.equal(
    await switcher().locator('[data-slot="branch-dirty-dot"]').count(),
    1,
  );
  const chip = page.locator(
    `[data-service-id="${projects.Mono.services.api}"] [data-slot="branch-chip"]`,
  );
  // The dot is said in words too.
  assert.equal(await chip.textContent(), "main Uncommitted changes");
});

test("typing FEAT keeps feature/login and Feature-X", async () => {
  await switcher().click();
  await menu().waitFor();
  await page.waitForFunction(
    () =>
      document.querySelector('[data-slot="branch-footer"]')?.textContent ===
      "4 branches • Monorepo: affects all services",
  );
  // The filter has the focus as soon as the picker is open.
  await page.keyboard.type("FEAT");
  // Every letter reached the field: none was taken as a jump to an item or a service.
  assert.equal(
    await menu().getByRole("combobox", { name: "Find a branch" }).inputValue(),
    "FEAT",
  );
  assert.deepEqual(await menuItems(), ["Feature-X", "feature/login"]);
  await menu().getByRole("button", { name: "Clear filter" }).click();
  assert.deepEqual(await menuItems(), [
    "main",
    "develop",
    "Feature-X",
    "feature/login",
  ]);
});

test("a failing switch shows the core's message inside the menu", async () => {
  await menu().getByRole("option", { name: "Feature-X" }).click();
  const error = menu().locator('[data-slot="branch-error"]');
  await error.waitFor({ timeout: 30_000 });
  assert.match(
    await error.textContent(),
    /^Failed to switch branch: .*conflict\.txt/s,
  );
  assert.equal(git(mono, "rev-parse", "--abbrev-ref", "HEAD"), "main");
  assert.ok(await menu().isVisible(), "the menu stays open");
});

test("switching from the menu switches the repository, says so and refreshes", async () => {
  await menu().getByRole("option", { name: "feature/login" }).click();
  await menu().waitFor({ state: "detached", timeout: 30_000 });
  assert.equal(git(mono, "rev-parse", "--abbrev-ref", "HEAD"), "feature/login");
  // The uncommitted change came along.
  assert.equal(git(mono, "status", "--porcelain", "README"), "M README");
  await page.getByText("Switched to feature/login").waitFor();
  await page.waitForFunction(
    () =>
      document.querySelector(
        '[data-slot="app-header"] [data-slot="branch-current"]',
      )?.textContent === "feature/login",
  );
  await mkdir(artifactsDir(), { recursive: true });
  await page.screenshot({ path: join(artifactsDir(), "git-switched.png") });
});

test("Switch branch… in the palette opens the header's picker, whose choice switches", async () => {
  await page.locator("body").press("Control+k");
  const palette = page.locator('[data-slot="command-palette"]');
  await palette.getByRole("combobox").fill("switch branch");
  await palette.getByRole("option", { name: "Switch branch…" }).click();
  await menu().waitFor();
  // The palette gave the focus back before the picker took it for its filter.
  await page.waitForFunction(
    () => document.activeElement?.dataset.slot === "branch-filter",
  );
  await page.keyboard.type("devel");
  await page.keyboard.press("Enter");
  await menu().waitFor({ state: "detached", timeout: 30_000 });
  assert.equal(git(mono, "rev-parse", "--abbrev-ref", "HEAD"), "develop");
});

test("two repositories: the header counts them and the sheet has the service's own control", async () => {
  await openProject("Split");
  const repos = header().locator('[data-slot="branch-repos"]');
  await repos.waitFor();
  assert.equal(await repos.textContent(), "2 repos");
  assert.equal(await switcher().count(), 0);
  // No one branch to switch for the whole project: the palette does not offer it.
  await page.locator("body").press("Control+k");
  const palette = page.locator('[data-slot="command-palette"]');
  await palette.getByRole("combobox").waitFor();
  assert.equal(
    await palette
      .locator('[cmdk-item][data-action-id="switch-branch"]')
      .count(),
    0,
  );
  await page.keyboard.press("Escape");
  await palette.waitFor({ state: "detached" });
  await page
    .locator(
      `[data-slot="service-node"][data-service-id="${projects.Split.services.left}"]`,
    )
    .click();
  const section = page.locator(
    '[data-slot="service-sheet"] [data-slot="service-git"]',
  );
  await section.waitFor();
  assert.equal(
    await section.locator('[data-slot="branch-current"]').textContent(),
    "main",
  );
  assert.match(await section.textContent(), /Git root: .*\/left/);
  // The compact control works inside the sheet: its menu lists the service's own branches.
  await section.locator('[data-slot="branch-switcher"]').click();
  await page.waitForFunction(
    () =>
      document.querySelector('[data-slot="branch-footer"]')?.textContent ===
      "1 branches",
  );
  assert.deepEqual(await menuItems(), ["main"]);
  // The sheet's own focus trap leaves the menu's filter alone.
  await page.keyboard.type("zz");
  assert.equal(
    await menu().getByRole("combobox", { name: "Find a branch" }).inputValue(),
    "zz",
  );
  assert.equal(
    await menu().locator('[data-slot="branch-empty"]').textContent(),
    'No branches matching "zz"',
  );
  await page.keyboard.press("Escape");
  await menu().waitFor({ state: "detached" });
  await page.locator('[data-slot="service-sheet"]').waitFor();

  // Web mode runs in a browser tab, where the shell has no folder dialog: the field is typed.
  const sheet = page.locator('[data-slot="service-sheet"]');
  assert.ok(await sheet.locator('[data-slot="browse-folder"]').isDisabled());
  assert.match(
    await sheet.textContent(),
    /Commands run from this folder\. Paste an absolute path\./,
  );
  await sheet.locator('[data-slot="browse-folder-unavailable"]').hover();
  await page
    .getByRole("tooltip")
    .filter({
      hasText:
        "Directory picker is available in the Keldora window, not in a browser tab",
    })
    .first()
    .waitFor();
  await mkdir(artifactsDir(), { recursive: true });
  await page.screenshot({ path: join(artifactsDir(), "git-sheet.png") });
  // Expected: the client's note of the failed switch, and the browser's missing favicon.
  assert.deepEqual(
    session.consoleErrors.filter(
      (line) =>
        !line.startsWith("[Keldora][API] Failed to switch branch") &&
        !line.includes("404 (Not Found)"),
    ),
    [],
  );
});
