/*
 * Builds and copies the renderer and offers small functions over its parts: the script cache with
 * its hit, miss and clear counts, the render statistics, and the registry lookup under its mutex.
 * They work on the renderer passed in and keep no state of their own.
 */
#include "rsc/renderer/rsc_renderer.h"

namespace kelp::rsc {

RscRenderer::RscRenderer(runtime::JsRuntimeHandle runtime_handle, RendererSettings renderer_settings)
    : runtime(std::move(runtime_handle)),
      registry(std::make_shared<RegistryCell>()),
      script_cache(std::make_unique<ScriptCache>()),
      stats(std::make_shared<RendererStats>()),
      serializer(std::make_shared<SerializerCell>()),
      settings(renderer_settings) {}

// Reads through `other.script_cache`, so `other` must not have been moved from. `initialized` and
// `production` are copied as they stand; later changes to them in one renderer do not reach the
// other.
RscRenderer::RscRenderer(const RscRenderer& other)
    : runtime(other.runtime),
      registry(other.registry),
      script_cache(std::make_unique<ScriptCache>(*other.script_cache)),
      stats(other.stats),
      serializer(other.serializer),
      settings(other.settings),
      initialized(other.initialized),
      production(other.production) {}

std::shared_ptr<RscRenderer> new_rsc_renderer(runtime::JsRuntimeHandle runtime, RendererSettings settings) {
  return std::make_shared<RscRenderer>(std::move(runtime), settings);
}

std::optional<std::string> get_cached_script(RscRenderer& renderer, std::string_view key) {
  auto found = renderer.script_cache->get(key);
  (found ? renderer.stats->script_cache_hits : renderer.stats->script_cache_misses)++;
  return found;
}

void store_cached_script(RscRenderer& renderer, std::string key, std::string script) {
  // A true answer is counted as a clear of the cache; the clears made through clear_script_cache
  // are not counted.
  if (renderer.script_cache->store(std::move(key), std::move(script), renderer.settings.script_cache_limit))
    renderer.stats->script_cache_clears++;
}

void invalidate_component_scripts(RscRenderer& renderer, std::string_view component_id) {
  renderer.script_cache->remove_containing(component_id);
}

void clear_script_cache(RscRenderer& renderer) { renderer.script_cache->clear(); }

void increment_active_renders(RscRenderer& renderer) { renderer.stats->active_renders++; }
void decrement_active_renders(RscRenderer& renderer) { renderer.stats->active_renders--; }

void record_render(RscRenderer& renderer, std::chrono::nanoseconds elapsed) {
  renderer.stats->completed_renders++;
  // Each render is cut to whole milliseconds before it is added: three renders of 1.9 ms add 3,
  // not 5.
  renderer.stats->total_render_ms += static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

bool is_component_registered(RscRenderer& renderer, std::string_view component_id) {
  std::lock_guard lock(renderer.registry->mutex);
  return renderer.registry->registry.has_component_record(component_id);
}

}  // namespace kelp::rsc
