#!/usr/bin/env node
// Measures the built page (ui/dist) in Debian's Chromium: first paint and first contentful
// paint from the Performance API, median over several cold loads, and the gzip size of the main
// script and style chunks. Prints the figures; asserts nothing.
//
//   node bench/ui/first_paint.mjs [runs]   (default 9)
import { readFile, readdir } from "node:fs/promises";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { DIST_DIR, checkPrerequisites, launchBrowser } from "../../tests/ui/support/browser.mjs";
import { serveStatic } from "../../tests/ui/support/static-server.mjs";

const runs = Math.max(1, Number(process.argv[2] ?? 9));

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
    const page = await browser.context.newPage();
    await page.goto(url, { waitUntil: "load" });
    await page.waitForFunction(
      () => performance.getEntriesByName("first-contentful-paint").length > 0,
    );
    return await page.evaluate(() => {
      const get = (name) => performance.getEntriesByName(name)[0]?.startTime ?? NaN;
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
  const fmt = (key) => `${median(samples.map((s) => s[key])).toFixed(1)} ms`;
  console.log(`ui first paint (median of ${runs} cold loads, headless Chromium, 1440x900)`);
  console.log(`  first-paint               ${fmt("firstPaint")}`);
  console.log(`  first-contentful-paint    ${fmt("firstContentfulPaint")}`);
  console.log(`  DOMContentLoaded          ${fmt("domContentLoaded")}`);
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
