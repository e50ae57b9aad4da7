#!/usr/bin/env node
// Measures the built page (ui/dist) in Debian's Chromium: first paint and first contentful
// paint from the Performance API, median over several cold loads, and the gzip size of the main
// script and style chunks. Prints the figures; asserts nothing.
//
//   node bench/ui/first_paint.mjs [runs]   (default 15)
//
// Headless Chromium (156, software rendering) leaves out the first-contentful-paint entry on
// some loads while the bundled web fonts arrive; those loads count for first-paint only and
// are reported as such.
import { readFile, readdir } from "node:fs/promises";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { DIST_DIR, checkPrerequisites, launchBrowser } from "../../tests/ui/support/browser.mjs";
import { serveStatic } from "../../tests/ui/support/static-server.mjs";

const runs = Math.max(1, Number(process.argv[2] ?? 15));

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

async function chunkSizes() {
  const html = await readFile(join(DIST_DIR, "index.html"), "utf8");
  const entries = [...html.matchAll(/(?:src|href)="\.?\/?(assets\/[^"]+\.(?:js|css))"/g)].map(
    (match) => match[1],
  );
  const sizes = [];
  for (const entry of entries) {
    const body = await readFile(join(DIST_DIR, entry));
    sizes.push({
      entry,
      raw: body.length,
      gzip: gzipSync(body, { level: 9 }).length,
    });
  }
  const all = await readdir(join(DIST_DIR, "assets"));
  return { sizes, assetCount: all.length };
}

async function measure(url) {
  // A fresh browser and profile per run: nothing is cached, as on the first start of the app.
  const browser = await launchBrowser();
  try {
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    await page.goto(url, { waitUntil: "load" });
    // Polled from outside: the entry appears once the page has painted its text.
    const deadline = Date.now() + 4_000;
    await new Promise((resolve) => setTimeout(resolve, 250));
    while (
      !(await page.evaluate(() =>
        performance.getEntriesByType("paint").some((e) => e.name === "first-contentful-paint"),
      ))
    ) {
      if (Date.now() > deadline) break;
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    return await page.evaluate(() => {
      const get = (name) =>
        performance.getEntriesByType("paint").find((e) => e.name === name)?.startTime ?? NaN;
      const nav = performance.getEntriesByType("navigation")[0];
      return {
        firstPaint: get("first-paint"),
        firstContentfulPaint: get("first-contentful-paint"),
        domContentLoaded: nav?.domContentLoadedEventEnd ?? NaN,
      };
    });
  } finally {
    await browser.close();
  }
}

checkPrerequisites();
const server = await serveStatic(DIST_DIR);
try {
  const samples = [];
  for (let i = 0; i < runs; i += 1) samples.push(await measure(server.url));
  const figure = (key) => {
    const values = samples.map((sample) => sample[key]).filter(Number.isFinite);
    if (values.length === 0) return "not reported";
    const note = values.length < samples.length ? ` (reported by ${values.length} loads)` : "";
    return `${median(values).toFixed(1)} ms${note}`;
  };
  console.log(`ui first paint (median of ${runs} cold loads, headless Chromium, 1440x900)`);
  console.log(`  first-paint               ${figure("firstPaint")}`);
  console.log(`  first-contentful-paint    ${figure("firstContentfulPaint")}`);
  console.log(`  DOMContentLoaded          ${figure("domContentLoaded")}`);
  const { sizes, assetCount } = await chunkSizes();
  console.log(`ui bundle (${assetCount} files in dist/assets; entry chunks loaded by index.html)`);
  for (const { entry, raw, gzip } of sizes) {
    console.log(
      `  ${entry.padEnd(40)} ${(raw / 1024).toFixed(1)} KiB raw, ${(gzip / 1024).toFixed(1)} KiB gzip`,
    );
  }
} finally {
  await server.close();
}
