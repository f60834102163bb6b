// SPDX-License-Identifier: Apache-2.0
import { defineConfig } from "vitest/config";

// The build is embedded in the agent: fixed names, no hashes needed, everything under static/.
export default defineConfig({
  build: {
    outDir: "dist",
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      // React Router marks its modules "use client", which means nothing in a single-page build.
      onLog(level, log, handler) {
        if (log.code === "MODULE_LEVEL_DIRECTIVE") return;
        handler(level, log);
      },
      output: {
        entryFileNames: "static/js/main.js",
        chunkFileNames: "static/js/[name].js",
        assetFileNames: (asset) =>
          (asset.names?.[0] ?? "").endsWith(".css") ? "static/css/main.css" : "static/media/[name][extname]",
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["tests/**/*.test.{ts,tsx}"],
  },
});
