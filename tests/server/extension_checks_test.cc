// The start-up check on a real runtime instance.
#include <gtest/gtest.h>

#include "runtime/host_test_support.h"
#include "server/extension_checks.h"

namespace kelp {
namespace {

using runtime::testing::await_on_test_thread;

class ExtensionChecks : public runtime::testing::HostRuntimeTest {};

TEST_F(ExtensionChecks, NamesTheFirstMissingGlobalOnly) {
  struct Case {
    const char* setup;
    const char* error;  // nullptr: the check passes
  };
  // Each step adds to the globals of the one instance.
  const Case cases[] = {
      {"1", "RSC Renderer extension not loaded - renderToHTML not available"},
      {"globalThis.renderToHTML = null; globalThis.PromiseManager = 0", "PromiseManager extension not loaded"},
      {"globalThis.PromiseManager = {}", "RSC Modules extension not loaded"},
      {"globalThis.registerModule = () => {}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    ASSERT_TRUE(await_on_test_thread(runtime::execute_script_with_timeout(handle, "setup", c.setup)));
    auto result = await_on_test_thread(runtime::execute_script_with_timeout(
        handle, std::string(kExtensionChecksName), std::string(kExtensionChecksScript)));
    if (c.error != nullptr) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().display().find(c.error), std::string::npos) << result.error().display();
      continue;
    }
    ASSERT_TRUE(result) << result.error().display();
    const auto& object = result.value().as_object();
    EXPECT_EQ(json::to_string(object.at("extensions")), R"({"rsc_renderer":true,"promise_manager":true,"rsc_modules":true})");
    EXPECT_EQ(object.at("initialized"), true);
    EXPECT_TRUE(object.at("timestamp").is_number());
  }
}

}  // namespace
}  // namespace kelp
