import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { loadEnv, type Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { connectOrigins, resolveBuildConfig } from "./client/build-config.ts";

/**
 * Writes `connect-src.txt` beside index.html: the origins of the web services this build talks
 * to, space-separated. The core embeds the page and reads the file to build the page's
 * Content-Security-Policy, so the policy always names exactly what the embedded page was built
 * with and the addresses are set in one place.
 */
function connectSourcesFile(mode: string, root: string): Plugin {
  return {
    name: "keldora-connect-src",
    apply: "build",
    generateBundle() {
      // The same variables the page sees: .env files and the process environment.
      const origins = connectOrigins(resolveBuildConfig(loadEnv(mode, root, "VITE_")));
      this.emitFile({
        type: "asset",
        fileName: "connect-src.txt",
        source: `${origins.join(" ")}\n`,
      });
    },
  };
}

const root = fileURLToPath(new URL(".", import.meta.url));

/**
 * The browser tests' handles on the page (reading a terminal's text, typing into the shell)
 * are compiled in unless KELDORA_PAGE_TEST_HOOKS=0: the tests drive the page the core embeds,
 * which is the developer and CI build, while a release build leaves them out entirely.
 */
function testHooks(): boolean {
  return process.env.KELDORA_PAGE_TEST_HOOKS !== "0";
}

export default defineConfig(({ mode }) => ({
  // Relative asset URLs, so the same build loads from the shell's custom URI scheme and from
  // any static server path.
  base: "./",
  plugins: [react(), tailwindcss(), connectSourcesFile(mode, root)],
  define: { __KELDORA_TEST_HOOKS__: JSON.stringify(testHooks()) },
  resolve: {
    alias: { "@": root },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
  },
  test: {
    environment: "jsdom",
    include: ["**/*.test.{ts,tsx}"],
    exclude: ["node_modules/**", "dist/**"],
    setupFiles: ["./test/setup.ts"],
    // The theme tokens are read as text by the contrast test; other style sheets stay empty.
    css: { include: [/styles\/index\.css/] },
    restoreMocks: true,
  },
}));
