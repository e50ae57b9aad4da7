// The built page in demo mode, in headless Chromium: creating a project from the picker (with
// its validation and limits), leaving it, and deleting it again.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { openPageSession } from "./support/page-session.mjs";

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

const dialog = () => page.getByRole("dialog");
const cardIds = () =>
  page.$$eval('[data-slot="project-card"]', (cards) =>
    cards.map((card) => card.dataset.projectId),
  );

test("the create dialog requires a name and holds to its limits", async () => {
  await page.getByRole("button", { name: "Create project" }).click();
  await dialog()
    .getByRole("heading", { name: "Create a new project" })
    .waitFor();
  const name = dialog().getByLabel("Project name");
  assert.equal(
    await name.evaluate((input) => input === document.activeElement),
    true,
  );

  await name.fill("   ");
  await dialog().getByRole("button", { name: "Create project" }).click();
  await dialog()
    .getByRole("alert")
    .getByText("Project name is required.")
    .waitFor();
  assert.deepEqual(await cardIds(), ["tindrake"]);

  await name.fill("");
  await name.pressSequentially("x".repeat(70));
  assert.equal(await name.inputValue(), "x".repeat(64));
  const description = dialog().getByLabel("Description");
  await description.fill("y".repeat(300));
  assert.equal((await description.inputValue()).length, 256);
  await session.screenshot("create-project-dialog");

  // Closing forgets everything typed.
  await dialog().getByRole("button", { name: "Cancel" }).click();
  await dialog().waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Create project" }).click();
  assert.equal(await dialog().getByLabel("Project name").inputValue(), "");
  assert.equal(await dialog().getByRole("alert").count(), 0);
  await page.keyboard.press("Escape");
  await dialog().waitFor({ state: "detached" });
});

test("creating a project opens it, and the picker lists it afterwards", async () => {
  await page.getByRole("button", { name: "Create project" }).click();
  await dialog().getByLabel("Project name").fill("  Orbit Lab!  ");
  await dialog().getByLabel("Description").fill("Ground station simulators.");
  await dialog().getByRole("button", { name: "Create project" }).click();
  await page.getByText("Orbit Lab! created").waitFor();
  await page
    .locator('[data-slot="app-header"]')
    .getByRole("button", { name: "Orbit Lab!" })
    .waitFor();
  assert.equal(
    await page
      .locator('[data-slot="sidebar-services"] [data-service-id]')
      .count(),
    0,
  );

  await page
    .locator('[data-slot="app-header"]')
    .getByRole("button", { name: "Orbit Lab!" })
    .click();
  await page.getByRole("menuitem", { name: "Projects" }).click();
  await page.getByText("Back to projects").waitFor();
  await page
    .locator('[data-slot="project-card"][data-project-id="orbit-lab"]')
    .waitFor();
  // The list is reloaded on return, in the store's order.
  assert.deepEqual((await cardIds()).sort(), ["orbit-lab", "tindrake"]);
  const card = page.locator('[data-project-id="orbit-lab"]');
  assert.equal(await card.getByText("0 services").count(), 1);
  assert.equal(await card.getByText("Ground station simulators.").count(), 1);
});

test("deleting a project asks first, then removes its card", async () => {
  const card = page.locator('[data-project-id="orbit-lab"]');
  const trash = card.getByRole("button", { name: "Delete Orbit Lab!" });
  assert.equal(
    await trash.evaluate((button) => getComputedStyle(button).opacity),
    "0",
  );
  await card.hover();
  await page.waitForFunction(
    () =>
      getComputedStyle(
        document.querySelector('[aria-label="Delete Orbit Lab!"]'),
      ).opacity === "1",
  );

  // Cancel keeps it, and the trash button does not open the project.
  await trash.click();
  await dialog().getByRole("heading", { name: "Delete Orbit Lab!?" }).waitFor();
  await dialog()
    .getByText(
      "This will permanently remove the project and all its services from Keldora.",
      {
        exact: false,
      },
    )
    .waitFor();
  await session.screenshot("delete-project-dialog");
  await dialog().getByRole("button", { name: "Cancel" }).click();
  await dialog().waitFor({ state: "detached" });
  assert.deepEqual((await cardIds()).sort(), ["orbit-lab", "tindrake"]);
  assert.equal(await page.locator('[data-slot="app-header"]').count(), 0);

  await card.hover();
  await trash.click();
  await dialog().getByRole("button", { name: "Delete project" }).click();
  await page.getByText("Orbit Lab! deleted").waitFor();
  await dialog().waitFor({ state: "detached" });
  assert.deepEqual(await cardIds(), ["tindrake"]);
});
