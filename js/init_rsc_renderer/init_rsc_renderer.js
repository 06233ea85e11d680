// Entry of the renderer layer: evaluates its three modules, checks that they
// installed their globals (a failed check fails the runtime instance), and
// sets up render statistics once.
import "ext:init_rsc_renderer/render_to_html.js";
import "ext:init_rsc_renderer/rsc_traversal.js";
import "ext:init_rsc_renderer/client_registry.js";

if (typeof globalThis.renderToHTML === "undefined")
  throw new TypeError("renderToHTML not initialized - render_to_html.js may have failed to load");
if (typeof globalThis.renderToRSC === "undefined")
  throw new TypeError("renderToRSC not initialized - rsc_traversal.js may have failed to load");
if (typeof globalThis.registerClientComponent === "undefined")
  throw new TypeError("registerClientComponent not initialized - client_registry.js may have failed to load");

if (!globalThis.__rsc_renderer_initialized) {
  globalThis.__rsc_renderer_initialized = true;
  globalThis.__rsc_renderer_init_timestamp = Date.now();
  if (!globalThis.__rsc_component_renders) globalThis.__rsc_component_renders = new Map();
  if (!globalThis.__rsc_render_statistics) {
    globalThis.__rsc_render_statistics = {
      totalRenders: 0,
      successfulRenders: 0,
      failedRenders: 0,
      suspenseResolves: 0,
      rscRenders: 0,
    };
  }
  globalThis.__track_component_render = (name) => {
    const renders = globalThis.__rsc_component_renders;
    renders.set(name, (renders.get(name) || 0) + 1);
    globalThis.__rsc_render_statistics.totalRenders++;
  };
  globalThis.__track_rsc_render = (name) => {
    globalThis.__rsc_render_statistics.rscRenders++;
    globalThis.__track_component_render(name);
  };
  for (const name of ["__clientComponents", "__clientComponentNames", "__clientComponentPaths"])
    if (globalThis[name] === undefined) globalThis[name] = {};
}
