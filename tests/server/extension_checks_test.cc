// The start-up check on a real runtime instance.
#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/host/runtime_handle.h"
#include "server/extension_checks.h"

namespace kelp {
namespace {

// Drives one asynchronous script call to its end and returns its result. Capturing by reference is
// sound because io.run() returns after the coroutine has finished, while the locals still exist.
Result<json::Value, ServerError> run(runtime::JsRuntimeHandle handle, std::string_view name, std::string_view code) {
  boost::asio::io_context io;
  std::optional<Result<json::Value, ServerError>> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        out.emplace(co_await runtime::execute_script_with_timeout(handle, std::string(name), std::string(code)));
      },
      [](std::exception_ptr) {});
  io.run();
  return std::move(*out);
}

TEST(ExtensionChecks, NamesTheFirstMissingGlobalOnly) {
  // One instance serves the whole table, so the order of the rows matters: damage done by one
  // setup is still there for the next.
  auto handle = runtime::create_js_runtime(runtime::EnvMap{});
  struct Case {
    const char* setup;
    const char* error;  // nullptr: the check passes
  };
  // The program's JavaScript layer passes; then globals go away one by one
  // in the one instance.
  const Case cases[] = {
      {"1", nullptr},
      {"globalThis.registerModule = undefined", "RSC Modules extension not loaded"},
      {"globalThis.PromiseManager = 0", "PromiseManager extension not loaded"},
      {"globalThis.renderToHTML = null", "PromiseManager extension not loaded"},
      {"globalThis.renderToHTML = undefined", "RSC Renderer extension not loaded - renderToHTML not available"},
  };
  // The rows reveal the order of the checks. After the third row both registerModule and
  // PromiseManager are gone, yet PromiseManager is named, so it is checked before the modules.
  // Once renderToHTML is undefined it is named first of the three. Setting it to null does not
  // count as missing, so that row still names PromiseManager.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    ASSERT_TRUE(run(handle, "setup", c.setup));
    auto result = run(handle, kExtensionChecksName, kExtensionChecksScript);
    if (c.error != nullptr) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().display().find(c.error), std::string::npos) << result.error().display();
      continue;
    }
    ASSERT_TRUE(result) << result.error().display();
    const auto& object = result.value().as_object();
    // Compares the serialised text, so the order of the keys counts too. The timestamp changes
    // between runs, and just its type is checked.
    EXPECT_EQ(json::to_string(object.at("extensions")), R"({"rsc_renderer":true,"promise_manager":true,"rsc_modules":true})");
    EXPECT_EQ(object.at("initialized"), true);
    EXPECT_TRUE(object.at("timestamp").is_number());
  }
}

}  // namespace
}  // namespace kelp
