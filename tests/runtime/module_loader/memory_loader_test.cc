// The in-memory loader used by tests: resolution and the host-facing store.
#include <gtest/gtest.h>

#include "runtime/module_loader/memory_loader.h"

namespace kelp::runtime {
namespace {

// Checks how specifiers are resolved against a referrer and how a component id is mapped to a
// module specifier. The first test is a table in which an empty expectation means failure. The
// second is one sequence on a single loader: its steps rely on what earlier ones stored, so their
// order matters.
TEST(MemoryLoader, ResolvesRelativeAndAbsoluteSpecifiers) {
  MemoryLoader loader;
  struct Case {
    const char* specifier;
    const char* referrer;
    const char* expected;  // "" for a failure
  } cases[] = {
      {"./b.js", "file:///app/a.js", "file:///app/b.js"},
      {"../lib/c.js", "file:///app/x/a.js", "file:///app/lib/c.js"},
      {"/root.js", "file:///app/a.js", "file:///root.js"},
      {"file:///abs/./d.js", "file:///app/a.js", "file:///abs/d.js"},
      {"bare-package", "file:///app/a.js", ""},
      {"./b.js", "not a url", ""},
  };
  for (const auto& c : cases) {
    auto r = loader.resolve(c.specifier, c.referrer, ResolutionKind::Import);
    EXPECT_EQ(r ? r.value() : std::string(), c.expected) << c.specifier;
  }
  auto missing = loader.load("file:///nothing.js", std::nullopt, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().class_name, "Error");
  EXPECT_EQ(missing.error().message, "Module not found");
}

TEST(MemoryLoader, ComponentSpecifiersFlagsAndCaches) {
  MemoryLoader loader;
  EXPECT_EQ(loader.component_specifier("c1"), std::nullopt);
  loader.store_module_code("file:///kelp_internal/c1.js", "x");
  EXPECT_EQ(loader.component_specifier("c1"), "file:///kelp_internal/c1.js");
  // The component_ form outranks the kelp_internal one, which is still stored.
  loader.store_module_code("file:///kelp_component/component_c1.js", "y");
  EXPECT_EQ(loader.component_specifier("c1"), "file:///kelp_component/component_c1.js");
  // A recorded specifier outranks both stored candidates, even though no code was stored under it
  // in this test.
  loader.record_component_specifier("c1", "file:///kelp_component/c1.js");
  EXPECT_EQ(loader.component_specifier_with_version("c1"), "file:///kelp_component/c1.js");
  // With the hmr_ key set and no version known, the suffix starts at ?v=1; the explicit version 4
  // set next replaces that 1.
  loader.mark_registration_key("hmr_file:///kelp_component/c1.js");
  EXPECT_EQ(loader.component_specifier_with_version("c1"), "file:///kelp_component/c1.js?v=1");
  loader.set_module_version("file:///kelp_component/c1.js", 4);
  EXPECT_EQ(loader.component_specifier_with_version("c1"), "file:///kelp_component/c1.js?v=4");

  loader.store_cached_value("render_c1", 1);
  loader.store_cached_value("other", 2);
  // Drops the recorded specifier, its hmr_ key and the cached value whose key contains the id.
  // 'other' has no such link and stays.
  loader.clear_component_caches("c1");
  EXPECT_FALSE(loader.has_registration_key("hmr_file:///kelp_component/c1.js"));
  EXPECT_FALSE(loader.get_cached_value("render_c1").has_value());
  EXPECT_EQ(loader.get_cached_value("other"), boost::json::value(2));
  // With the recorded specifier gone, the lookup falls back to the stored component_ module, whose
  // code was not cleared.
  EXPECT_EQ(loader.component_specifier("c1"), "file:///kelp_component/component_c1.js");
}

}  // namespace
}  // namespace kelp::runtime
