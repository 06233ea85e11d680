// The loader's store, flags, component ids and value cache.
#include <gtest/gtest.h>

#include "runtime/module_loader/module_loader.h"

namespace kelp::runtime {
namespace {

// Exercises the state that HostModuleLoader keeps beside resolution: module texts, registration
// flags, versions, the map from component id to specifier, and the value cache. The first test
// builds up state for one component and clears it, checking what goes and what stays, so its steps
// depend on their order. The other two check that flags are separate from stored code and that
// keys are compared as serialised URLs.
TEST(ModuleLoaderStore, ComponentSpecifiersFlagsAndCaches) {
  HostModuleLoader loader;
  EXPECT_EQ(loader.component_specifier("c1"), std::nullopt);
  loader.store_module_code("file:///kelp_internal/c1.js", "x");
  EXPECT_EQ(loader.component_specifier("c1"), "file:///kelp_internal/c1.js");
  // The plain component specifier is no candidate: only the id map names it.
  loader.store_module_code("file:///kelp_component/c1.js", "y");
  EXPECT_EQ(loader.component_specifier("c1"), "file:///kelp_internal/c1.js");
  loader.record_component_specifier("c1", "file:///kelp_component/c1.js");
  EXPECT_EQ(loader.component_specifier_with_version("c1"), "file:///kelp_component/c1.js");
  // The flag alone is enough for a ?v=1 suffix; the version set next takes its place.
  loader.mark_registration_key("hmr_file:///kelp_component/c1.js");
  EXPECT_EQ(loader.component_specifier_with_version("c1"), "file:///kelp_component/c1.js?v=1");
  loader.set_module_version("file:///kelp_component/c1.js", 4);
  EXPECT_EQ(loader.component_specifier_with_version("c1"), "file:///kelp_component/c1.js?v=4");

  // Every version of the component's module goes with it; c10's stay.
  loader.store_module_code("file:///kelp_component/c1.js?v=7", "old");
  loader.mark_registration_key("registered_file:///kelp_component/c1.js?v=7");
  loader.store_module_code("file:///kelp_component/c10.js?v=7", "other");
  loader.store_cached_value("render_c1", 1);
  // This entry is dropped together with render_c1, although c10's module is kept: cached values
  // are matched more loosely than module specifiers.
  loader.store_cached_value("render_c10", 3);
  loader.store_cached_value("other", 2);
  loader.clear_component_caches("c1");
  EXPECT_FALSE(loader.has_registration_key("hmr_file:///kelp_component/c1.js"));
  EXPECT_FALSE(loader.has_module_code("file:///kelp_component/c1.js"));
  EXPECT_EQ(loader.get_module_version("file:///kelp_component/c1.js"), std::nullopt);
  EXPECT_FALSE(loader.has_module_code("file:///kelp_component/c1.js?v=7"));
  EXPECT_FALSE(loader.has_registration_key("registered_file:///kelp_component/c1.js?v=7"));
  EXPECT_TRUE(loader.has_module_code("file:///kelp_component/c10.js?v=7"));
  EXPECT_FALSE(loader.get_cached_value("render_c1").has_value());
  EXPECT_FALSE(loader.get_cached_value("render_c10").has_value());
  EXPECT_EQ(loader.get_cached_value("other"), json::Value(2));
  // The cache's order list has to lose the removed keys as well, or it would name entries that no
  // longer exist.
  EXPECT_EQ(loader.value_cache().order(), std::vector<std::string>{"other"});
  // Clearing also forgets the recorded specifier, so the id leads back to the kelp_internal
  // module, which was left alone.
  EXPECT_EQ(loader.component_specifier("c1"), "file:///kelp_internal/c1.js");
}

TEST(ModuleLoaderStore, FlagsAreTrueOnlyForTrueFlagEntries) {
  HostModuleLoader loader;
  // Code and flag use the same text as key on purpose: stored code must not pass for a flag.
  loader.store_module_code("registered_x", "code under the same text");
  EXPECT_FALSE(loader.has_registration_key("registered_x"));
  loader.mark_registration_key("registered_x");
  EXPECT_TRUE(loader.has_registration_key("registered_x"));
}

TEST(ModuleLoaderStore, KeysAreSerialisedUrls) {
  HostModuleLoader loader;
  // The space is stored as %20, so the encoded form finds the module both in get_module_code() and
  // in load().
  loader.store_module_code("file:///kelp_component/My Card.js", "a");
  EXPECT_EQ(loader.get_module_code("file:///kelp_component/My%20Card.js"), "a");
  auto loaded = loader.load("file:///kelp_component/My%20Card.js", std::nullopt, false);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded.value().code, "a");
}

}  // namespace
}  // namespace kelp::runtime
