// The renderer's own state: the generated-script cache (the reset past its
// limit, invalidation by id substring, copies that go their own way) and the
// client components it knows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rsc/renderer/rsc_renderer.h"

namespace kelp::rsc {
namespace {

// Checks the renderer's script cache and client component bookkeeping without running any
// JavaScript, since the runtime handle is empty. Each test builds a fresh renderer, so counters
// start at zero. Cached scripts are stored, looked up and invalidated by key, and the counters
// record hits, misses and clears. The copy test separates what two renderers share from what each
// one owns.
std::shared_ptr<RscRenderer> renderer() { return new_rsc_renderer(runtime::JsRuntimeHandle{}, RendererSettings{}); }

TEST(ScriptCache, EmptiesOnlyWhenAboveTheLimitBeforeTheNextInsertion) {
  auto r = renderer();
  for (int i = 0; i < 1000; ++i) store_cached_script(*r, "key_" + std::to_string(i), "x");
  store_cached_script(*r, "key_1000", "x");  // 1000 held: not above the limit
  EXPECT_EQ(r->script_cache->size(), 1001u);
  EXPECT_EQ(r->stats->script_cache_clears, 0u);
  // Replacing a key that is already held still triggers the reset, because the size is checked
  // first. With 1001 entries the cache is emptied and only the new key_0 remains.
  store_cached_script(*r, "key_0", "replaced");  // 1001 held: emptied first
  EXPECT_EQ(r->script_cache->size(), 1u);
  EXPECT_EQ(r->stats->script_cache_clears, 1u);
  EXPECT_EQ(get_cached_script(*r, "key_0"), "replaced");
}

TEST(ScriptCache, InvalidationRemovesEveryKeyContainingTheIdAndCountsLaterMisses) {
  auto r = renderer();
  for (const char* key : {"clear_env_Card", "clear_env_CardList", "detect_promises_MyCard", "clear_env_Button"})
    store_cached_script(*r, key, key);
  invalidate_component_scripts(*r, "Nowhere");
  EXPECT_EQ(r->script_cache->size(), 4u);
  // Matching by substring also drops the scripts of CardList and MyCard, leaving only Button's.
  invalidate_component_scripts(*r, "Card");
  EXPECT_EQ(get_cached_script(*r, "clear_env_Card"), std::nullopt);
  EXPECT_EQ(get_cached_script(*r, "detect_promises_MyCard"), std::nullopt);
  EXPECT_EQ(get_cached_script(*r, "clear_env_Button"), "clear_env_Button");
  EXPECT_EQ(r->script_cache->size(), 1u);
  // Only lookups are counted: two for removed keys and one for Button. Storing and invalidating
  // add nothing.
  EXPECT_EQ(r->stats->script_cache_misses, 2u);
  EXPECT_EQ(r->stats->script_cache_hits, 1u);
}

TEST(ScriptCache, ACopySharesTheRegistryButKeepsItsOwnCache) {
  auto r = renderer();
  store_cached_script(*r, "clear_env_Card", "old");
  // The copy begins with the entries held now and diverges from there, while registry, counters
  // and serializer are the same objects in both.
  RscRenderer copy(*r);
  invalidate_component_scripts(copy, "Card");
  store_cached_script(copy, "only_in_copy", "x");
  EXPECT_EQ(get_cached_script(*r, "clear_env_Card"), "old");
  EXPECT_EQ(get_cached_script(*r, "only_in_copy"), std::nullopt);
  EXPECT_EQ(copy.registry, r->registry);
  EXPECT_EQ(copy.stats, r->stats);
  EXPECT_EQ(copy.serializer, r->serializer);
  clear_script_cache(*r);
  EXPECT_EQ(r->script_cache->size(), 0u);
  // The copy lost its Card entry and gained only_in_copy, and clearing the original does not touch
  // that.
  EXPECT_EQ(copy.script_cache->size(), 1u);
}

TEST(ClientComponents, TheSerializerLearnsEveryIdTheRegistryOnlyRegisteredOnes) {
  auto r = renderer();
  ComponentRecord record;
  record.id = "Counter";
  r->registry->registry.register_component_record(record);
  register_client_component_in_renderer(*r, "Counter", "/src/Counter.tsx", "default");
  register_client_component_in_renderer(*r, "Ghost", "/src/Ghost.tsx", "Ghost");
  // Registering the same id again replaces its file path.
  register_client_component_in_renderer(*r, "Counter", "/src/Counter2.tsx", "Named");
  EXPECT_TRUE(r->registry->registry.is_client_component("Counter"));
  EXPECT_EQ(r->registry->registry.find_component_record("Counter")->client_file_path, "/src/Counter2.tsx");
  EXPECT_FALSE(r->registry->registry.has_component_record("Ghost"));
  EXPECT_TRUE(r->serializer->serializer.has_client_component("Ghost"));
  EXPECT_EQ(list_component_ids(*r), std::vector<std::string>{"Counter"});
  // Registering the plain record again resets the client mark in the registry, while the
  // serializer keeps the id it has learned.
  r->registry->registry.register_component_record(record);
  EXPECT_FALSE(r->registry->registry.is_client_component("Counter"));
  EXPECT_TRUE(r->serializer->serializer.has_client_component("Counter"));
}

}  // namespace
}  // namespace kelp::rsc
