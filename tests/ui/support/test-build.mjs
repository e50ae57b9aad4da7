// A build of the page for one test file, into a temporary directory, with the addresses of the
// test's own services in place of the production ones.
import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { UI_DIR } from "./browser.mjs";

const run = promisify(execFile);

/** Builds with `env` (VITE_KELDORA_* variables); resolves with { dir, connectOrigins, remove }. */
export async function buildPageWith(env) {
  const dir = await mkdtemp(join(tmpdir(), "keldora-page-"));
  await run(
    join(UI_DIR, "node_modules", ".bin", "vite"),
    ["build", "--outDir", dir, "--emptyOutDir"],
    {
      cwd: UI_DIR,
      env: { ...process.env, ...env },
      maxBuffer: 16 * 1024 * 1024,
    },
  );
  const connectOrigins = (
    await readFile(join(dir, "connect-src.txt"), "utf8")
  ).trim();
  return {
    dir,
    connectOrigins,
    remove: () => rm(dir, { recursive: true, force: true }),
  };
}
