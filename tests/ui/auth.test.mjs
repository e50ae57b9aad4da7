// Sign-in in headless Chromium, against a fake sign-in API the test starts on 127.0.0.1. The
// page is built for this test with the API's address and served with a connect-src of exactly
// what the build wrote. Demo mode: the login page opens as a browser window.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { checkPrerequisites, launchBrowser } from "./support/browser.mjs";
import { startAuthApi, startManifestServer } from "./support/fake-services.mjs";
import { serveStatic } from "./support/static-server.mjs";
import { buildPageWith } from "./support/test-build.mjs";

const LOGIN_PAGE = "https://login.keldora.example/login";
const ACCESS = "access-token-e7f1";
const REFRESH = "refresh-token-93ab";
const READY = {
  body: {
    status: "ready",
    tokens: {
      access_token: ACCESS,
      refresh_token: REFRESH,
      expires_at: "2031-01-01T00:00:00Z",
    },
    profile: {
      id: "u1",
      email: "ada@example.com",
      name: "ada Lovelace",
      avatar_url: "",
      provider: "github",
    },
  },
};
const PENDING = { body: { status: "pending" } };

let api;
let manifest;
let build;
let server;
let browser;
let page;
const consoleLines = [];
const popups = [];

before(async () => {
  checkPrerequisites();
  api = await startAuthApi();
  manifest = await startManifestServer({
    version: "0.0.1",
    downloadUrl: "https://x.example",
  });
  build = await buildPageWith({
    VITE_KELDORA_API_URL: api.origin,
    VITE_KELDORA_LOGIN_URL: `${LOGIN_PAGE}/`,
    VITE_KELDORA_UPDATE_MANIFEST_URL: manifest.url,
  });
  server = await serveStatic(build.dir, {
    headers: {
      "content-security-policy": `connect-src 'self' ${build.connectOrigins}`,
    },
  });
  browser = await launchBrowser();
  browser.context.on("page", (opened) => {
    popups.push(opened);
  });
  page = browser.context.pages()[0] ?? (await browser.context.newPage());
  page.setDefaultTimeout(15_000);
  page.on("console", (message) =>
    consoleLines.push(`${message.type()}: ${message.text()}`),
  );
  page.on("pageerror", (error) => consoleLines.push(`error: ${error}`));
  await page.goto(server.url);
  await page
    .locator('[data-slot="project-card"][data-project-id="tindrake"]')
    .getByRole("button", { name: "Enter Tindrake" })
    .click();
});

after(async () => {
  await browser?.close();
  await server?.close();
  await build?.remove();
  await api?.close();
  await manifest?.close();
});

const dialog = () => page.locator('[data-slot="auth-dialog"]');
const statusLine = () => dialog().locator('[data-slot="auth-status"]');
const badge = () => dialog().locator('[data-slot="auth-status-badge"]');
const errorBox = () => dialog().locator('[data-slot="auth-error"]');
const signInButton = () =>
  page.getByRole("button", { name: "Authenticate Keldora" });

async function openDialog() {
  await signInButton().click();
  await dialog().waitFor();
}

/** The status requests of one session, as times in ms since the first. */
function statusTimes(sessionId) {
  const times = api
    .requestsFor("GET", `/v1/sessions/${sessionId}`)
    .map((r) => r.at);
  return times.map((t) => t - times[0]);
}

test("the device flow reaches Authenticated and shows the profile's initial in the header", async () => {
  api.next({
    pollAfterMs: 150,
    statuses: [
      PENDING,
      { body: { status: "pending", poll_after_ms: 600 } },
      PENDING,
      READY,
    ],
  });
  await openDialog();
  assert.equal(await statusLine().textContent(), "Not authenticated");
  assert.equal(await badge().textContent(), "SIGNED_OUT");

  const popup = page.context().waitForEvent("page");
  await dialog().getByRole("button", { name: "Login to Keldora" }).click();
  assert.match(
    (await popup).url(),
    new RegExp(`^${api.origin}/login\\?session=session-1`),
  );
  await dialog()
    .locator('[data-slot="auth-session-code"]')
    .getByText("CODE-1")
    .waitFor();

  await dialog().waitFor({ state: "detached" });
  await page.getByText("Keldora desktop authenticated").waitFor();
  const account = page.locator('[data-slot="account-button"]');
  assert.equal(await account.textContent(), "A");
  assert.equal(await account.getAttribute("aria-label"), "ada Lovelace");

  const [create] = api.requestsFor("POST", "/v1/sessions");
  assert.deepEqual(JSON.parse(create.body), { return_to: LOGIN_PAGE });
  // The first wait is the session's 150 ms, not the default 1500 ms; a status's 600 ms then
  // holds for every later wait.
  const [, second, third, fourth] = statusTimes("session-1");
  assert.ok(second >= 140 && second < 1400, `first wait ${second} ms`);
  assert.ok(
    third - second >= 590 && third - second < 1400,
    `second wait ${third - second} ms`,
  );
  assert.ok(
    fourth - third >= 590 && fourth - third < 1400,
    `third wait ${fourth - third} ms`,
  );
});

test("the tokens stay in memory: not in storage, the address bar or the console", async () => {
  const kept = await page.evaluate(() =>
    JSON.stringify([
      { ...localStorage },
      { ...sessionStorage },
      location.href,
      document.cookie,
    ]),
  );
  for (const secret of [ACCESS, REFRESH]) {
    assert.ok(!kept.includes(secret), `${secret} in storage or address`);
    assert.ok(
      !consoleLines.some((line) => line.includes(secret)),
      `${secret} in the console`,
    );
  }
});

test("Sign out deletes the session on the server and signs the user out", async () => {
  await page.locator('[data-slot="account-button"]').click();
  await page.getByText("Signed in as").waitFor();
  await page.getByRole("menuitem", { name: "ada@example.com" }).waitFor();
  await page.getByRole("menuitem", { name: "Sign out" }).click();
  await page.getByText("Signed out of Keldora").waitFor();
  await signInButton().waitFor();
  const deletes = api.requestsFor("DELETE", "/v1/sessions/session-1");
  assert.equal(deletes.length, 1);
  assert.equal(deletes[0].query.code, "CODE-1");
});

test("an expired session ends with its error text", async () => {
  api.next({
    pollAfterMs: 100,
    statuses: [PENDING, { body: { status: "expired" } }],
  });
  await openDialog();
  await dialog().getByRole("button", { name: "Login to Keldora" }).click();
  await errorBox()
    .getByText("Session expired—start over to authenticate.")
    .waitFor();
  assert.equal(await statusLine().textContent(), "Something went wrong");
  assert.equal(await badge().textContent(), "ERROR");
});

test("an API error's detail is shown", async () => {
  api.next({
    create: {
      status: 422,
      body: { detail: "This desktop build is not allowed" },
    },
  });
  await dialog().getByRole("button", { name: "Start over" }).click();
  await errorBox().getByText("This desktop build is not allowed").waitFor();
  // Start over let the expired session go on the server.
  assert.equal(api.requestsFor("DELETE", "/v1/sessions/session-2").length, 1);
  await page.keyboard.press("Escape");
  await dialog().waitFor({ state: "detached" });
});

test("closing the dialog while waiting deletes the session and leaves the user signed out", async () => {
  api.next({ pollAfterMs: 100, statuses: [PENDING] });
  await openDialog();
  await dialog().getByRole("button", { name: "Login to Keldora" }).click();
  await statusLine().getByText("Waiting for browser confirmation").waitFor();
  await dialog().getByRole("button", { name: "Close" }).click();
  await dialog().waitFor({ state: "detached" });

  const deadline = Date.now() + 5000;
  while (api.requestsFor("DELETE", "/v1/sessions/session-3").length === 0) {
    assert.ok(Date.now() < deadline, "no DELETE for the session");
    await page.waitForTimeout(50);
  }
  const polled = api.requestsFor("GET", "/v1/sessions/session-3").length;
  await page.waitForTimeout(500);
  assert.equal(
    api.requestsFor("GET", "/v1/sessions/session-3").length,
    polled,
    "polling stopped",
  );

  await openDialog();
  assert.equal(await statusLine().textContent(), "Not authenticated");
  assert.equal(await errorBox().count(), 0);
  assert.equal(
    await dialog().locator('[data-slot="auth-session-code"]').count(),
    0,
  );
});

test("nothing broke the page's policy or logged an error", async () => {
  for (const popup of popups) await popup.close().catch(() => {});
  // The browser itself reports the API's refusals (the 422 above) and the missing favicon.
  const errors = consoleLines.filter(
    (line) =>
      line.startsWith("error:") && !line.includes("Failed to load resource"),
  );
  assert.deepEqual(errors, []);
});
