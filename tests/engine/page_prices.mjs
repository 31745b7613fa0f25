// The page's view of the models, for the engine test that holds both to one rule: bundles the
// page's estimate and catalogue (front-end/src/model) with the front end's esbuild, and prints one
// JSON document: for each case of the JSON file named on the command line, the provider the page
// gives its model (providerOfModel) and what it charges (modelCostUsd at the case's moment).
//   cases: [{"model", "at" (ISO moment), "input", "output", "cache_write", "cache_read", "batch"}]
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";

const frontEnd = fileURLToPath(new URL("../../front-end/", import.meta.url));
const require = createRequire(`${frontEnd}package.json`);
const esbuild = require("esbuild");
const { writeCatalogueModule } = await import(new URL("../../front-end/scripts/catalogue.mjs", import.meta.url));

writeCatalogueModule();
const bundle = await esbuild.build({
  stdin: {
    contents: 'export { modelCostUsd } from "./src/model/estimate"; export { providerOfModel } from "./src/model/catalogue";',
    resolveDir: frontEnd,
    loader: "ts",
  },
  bundle: true, format: "esm", platform: "neutral", write: false, logLevel: "error",
});
const page = await import(`data:text/javascript;base64,${Buffer.from(bundle.outputFiles[0].contents).toString("base64")}`);

const cases = JSON.parse(readFileSync(process.argv[2], "utf8"));
const answers = cases.map((c) => ({
  provider: page.providerOfModel(c.model),
  usd: page.modelCostUsd(c.model, c.input, c.output, c.cache_write, c.cache_read, c.batch, Date.parse(c.at)),
}));
process.stdout.write(JSON.stringify(answers) + "\n");
