// The in-memory loader of the runtime-core tests: its resolution.
#include <gtest/gtest.h>

#include "runtime/memory_loader.h"

namespace kelp::runtime {
namespace {

// Runs a table of specifier and referrer pairs through resolve(), then checks the error load()
// gives for a URL that was not stored. One loader serves the whole table, which works because
// resolve() keeps no state between calls.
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
    // A failure is folded into the empty string so that one comparison covers both outcomes; the
    // successful cases expect a non-empty URL.
    EXPECT_EQ(r ? r.value() : std::string(), c.expected) << c.specifier;
  }
  auto missing = loader.load("file:///nothing.js", std::nullopt, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().class_name, "Error");
  EXPECT_EQ(missing.error().message, "Module not found");
}

}  // namespace
}  // namespace kelp::runtime
