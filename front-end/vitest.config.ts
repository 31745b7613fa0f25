import { defineConfig } from "vitest/config";
import { writeCatalogueModule } from "./scripts/catalogue.mjs";

// The page's tables of providers and models, generated from config/catalogue.json as the build does.
writeCatalogueModule();

export default defineConfig({
  // A screen's HTML fragment is imported as its text, as the build does.
  plugins: [
    {
      name: "html-fragment-as-text",
      enforce: "pre",
      transform(code, id) {
        if (id.endsWith(".html")) return { code: `export default ${JSON.stringify(code)};`, map: null };
        return null;
      },
    },
  ],
  test: {
    environment: "happy-dom",
    include: ["test/**/*.test.ts"],
    // A limit for a test that hangs, not a speed check: the first import of a language's catalogue
    // or of every screen's modules is transformed then, and beside the browser tests (ctest -j
    // twice the cores) that has taken over a minute.
    testTimeout: 300_000,
    hookTimeout: 300_000,
  },
});
