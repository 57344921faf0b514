/// <reference types="vitest/config" />
import { defineConfig } from "vite";

export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    target: "es2022",
    modulePreload: { polyfill: false },
    // The page's only inline script is the pre-paint theme step, whose
    // digest the policy carries; every other script must be a file.
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    // .vite/manifest.json names each entry's and chunk's files for the size
    // check; the asset pack leaves it out of the application.
    manifest: true,
  },
  server: { host: "127.0.0.1", port: 5173, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
