// SPDX-License-Identifier: Apache-2.0
import { defineConfig } from "vitest/config";

// Browser tests: the built page in Debian's chromium, one file at a time (one browser each).
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.e2e.test.ts"],
    fileParallelism: false,
    testTimeout: 20000,
    hookTimeout: 30000,
  },
});
