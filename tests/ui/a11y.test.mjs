// An automated accessibility audit (axe-core) of the built page in demo mode, in headless
// Chromium: the project picker, the open project's screen, the service sheet and the command
// palette, in both themes. Any serious or critical violation fails, printed with its selectors.
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { UI_DIR } from "./support/browser.mjs";
import { openPageSession } from "./support/page-session.mjs";

const require = createRequire(join(UI_DIR, "package.json"));
const axeSource = await readFile(
  require.resolve("axe-core/axe.min.js"),
  "utf8",
);

let session;
let page;

before(async () => {
  session = await openPageSession();
  page = session.page;
  await page.locator('[data-slot="project-card"]').first().waitFor();
});

after(async () => {
  await session?.close();
});

/** The serious and critical violations axe finds in the page as it is now. */
async function audit() {
  if (!(await page.evaluate(() => "axe" in window))) {
    await page.addScriptTag({ content: axeSource });
  }
  // Animations settle first (the browser runs with reduced motion, so they are short).
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
  return page.evaluate(async () => {
    const { violations } = await window.axe.run(document, {
      resultTypes: ["violations"],
    });
    return violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => ({
        rule: v.id,
        impact: v.impact,
        help: v.help,
        nodes: v.nodes.map(
          (node) => `${node.target.join(" ")}: ${node.failureSummary}`,
        ),
      }));
  });
}

async function expectClean(where) {
  const found = await audit();
  for (const violation of found) {
    console.log(
      `${where}: ${violation.impact} ${violation.rule} (${violation.help})\n  ${violation.nodes.join("\n  ")}`,
    );
  }
  assert.deepEqual(
    found.map((violation) => `${violation.rule}: ${violation.nodes.length}`),
    [],
    `${where} has serious or critical violations`,
  );
}

async function setTheme(theme) {
  await page.evaluate((wanted) => {
    localStorage.setItem("keldora-theme", wanted);
  }, theme);
  await page.reload();
  await page.locator('[data-slot="project-card"]').first().waitFor();
  await page.waitForFunction(
    (wanted) => document.documentElement.classList.contains(wanted),
    theme,
  );
}

for (const theme of ["dark", "light"]) {
  test(`${theme}: the project picker`, async () => {
    await setTheme(theme);
    await expectClean(`${theme} picker`);
  });

  test(`${theme}: the open project's screen`, async () => {
    await page
      .locator('[data-slot="project-card"][data-project-id="tindrake"]')
      .getByRole("button", { name: "Enter Tindrake" })
      .click();
    await page.locator('[data-slot="service-node"]').first().waitFor();
    await expectClean(`${theme} workspace`);
  });

  test(`${theme}: the open service sheet`, async () => {
    await page
      .locator('[data-slot="sidebar-services"] [data-service-id="backend"]')
      .click();
    const sheet = page.locator('[data-slot="service-sheet"]');
    await sheet.waitFor();
    await expectClean(`${theme} sheet`);
    await sheet.getByRole("button", { name: "Cancel" }).click();
    await sheet.waitFor({ state: "detached" });
  });

  test(`${theme}: the command palette`, async () => {
    await page.locator("body").press("Control+k");
    const palette = page.locator('[data-slot="command-palette"]');
    await palette.getByRole("combobox").waitFor();
    await expectClean(`${theme} palette`);
    await page.keyboard.press("Escape");
    await palette.waitFor({ state: "detached" });
  });
}
