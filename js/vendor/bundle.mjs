// Bundles one vendor entry (js/vendor/<name>.entry.js) into an ES module;
// a <name>.script.entry.js into a script that sets `vendorExports`, which
// the runtime evaluates on demand in a function scope of its own. Beside the entry, <name>.shims.js (optional) is injected into the bundle and
// <name>.patches.mjs (optional) lists fixes applied to package files as they
// load; a fix that no longer matches its package fails the build.
import { build } from "esbuild";
import { existsSync, readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const [entry, outfile] = process.argv.slice(2);
const base = entry.replace(/\.entry\.js$/, "");
const script = base.endsWith(".script");
const shims = `${base}.shims.js`;
const patchFile = `${base}.patches.mjs`;
const patches = existsSync(patchFile) ? (await import(pathToFileURL(patchFile).href)).default : [];

const patchPlugin = {
  name: "patches",
  setup(b) {
    b.onLoad({ filter: /\.([cm]?js|json)$/ }, (args) => {
      const path = args.path.replaceAll("\\", "/");
      const mine = patches.filter((p) => path.endsWith(`/node_modules/${p.file}`));
      if (mine.length === 0) return undefined;
      let text = readFileSync(args.path, "utf8");
      for (const p of mine) {
        if (!text.includes(p.find)) throw new Error(`The fix for ${p.file} no longer applies (${p.why})`);
        text = text.replace(p.find, p.replace);
      }
      return { contents: text, loader: path.endsWith(".json") ? "json" : "js" };
    });
  },
};

await build({
  entryPoints: [entry],
  bundle: true,
  format: script ? "iife" : "esm",
  ...(script ? { globalName: "vendorExports" } : {}),
  platform: "neutral",
  mainFields: ["module", "main"],
  target: "chrome102",
  charset: "utf8",
  legalComments: "none",
  logLevel: "warning",
  inject: existsSync(shims) ? [shims] : [],
  plugins: patches.length > 0 ? [patchPlugin] : [],
  outfile,
});
