// The page's browser tests: Debian's Chromium through its path (no browser download), the
// page from the build tree (QB_FRONTEND_DIST), pictures to QB_PAGE_PICTURES.
import { defineConfig } from "@playwright/test";

export default defineConfig({
  testDir: "page",
  timeout: 120000,
  fullyParallel: false,
  workers: 2,
  reporter: [["list"]],
  outputDir: process.env.QB_PAGE_PICTURES ? `${process.env.QB_PAGE_PICTURES}/results` : "test-results",
  use: {
    viewport: { width: 1280, height: 800 },
    launchOptions: {
      executablePath: process.env.QB_CHROMIUM ?? "/usr/bin/chromium",
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--autoplay-policy=no-user-gesture-required",
        // The page is one origin: a renderer process per frame and navigation only cost
        // CPU (a sixth of the run's), which a 2-core machine gives the other tests.
        "--disable-features=site-per-process,IsolateOrigins",
        "--renderer-process-limit=2",
      ],
    },
  },
  projects: [
    { name: "mocked", testMatch: /mocked\/.*\.spec\.mjs/ },
    { name: "nodes", testMatch: /nodes\/.*\.spec\.mjs/, timeout: 420000, use: { actionTimeout: 60000 } },
  ],
});
