import { defineConfig } from "vite";

// The page is served by the program from its embedded asset table; the build's output
// folder is chosen by the caller (--outDir) so that it can live in the build tree.
export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: { emptyOutDir: true },
  server: { port: 1420, strictPort: true },
  test: { environment: "jsdom", include: ["test/**/*.test.{js,jsx}"] },
});
