// ES modules through a loader: static and dynamic imports, import.meta,
// top-level await, the module map and "Module already evaluated".
#include <gtest/gtest.h>

#include "runtime/runtime_test_support.h"
#include "runtime/core/value_conversion.h"

namespace kelp::runtime {
namespace {

using testing::eval;
using testing::make_runtime;
using testing::run_loop;

// A queueTimer-based sleep for module code.
constexpr const char* kSleep =
    "const sleep = (ms) => new Promise((r) => Kelp.core.queueTimer(ms, false, r));\n";

class Modules : public ::testing::Test {
 protected:
  void SetUp() override {
    loader = std::make_shared<MemoryLoader>();
    rt = make_runtime({}, loader);
    ASSERT_TRUE(rt);
  }
  void add(const std::string& url, const std::string& code) { loader->store_module_code(url, code); }
  // run_blocking drives the loop until the evaluation settles, so modules that await a timer at
  // top level can finish here.
  Result<void, CoreError> evaluate(ModuleId id) { return run_blocking(*rt, rt->evaluate_module(id)); }
  // A failed read is marked with ERR, so it cannot match an expected object. The keys come out in
  // alphabetical order, as a module namespace lists them, whatever their order in the source.
  std::string ns_json(ModuleId id) {
    auto j = read_module_namespace(*rt, id);
    return j ? json::to_string(j.value()) : "ERR: " + j.error().message();
  }

  std::shared_ptr<MemoryLoader> loader;
  std::unique_ptr<Runtime> rt;
};

// lazy.js is imported by a relative path and again by an absolute one. Both resolve against
// main.js to one URL, so it is loaded once and its counter stops at 1.
TEST_F(Modules, StaticAndDynamicImportsWithImportMeta) {
  add("file:///app/dep.js", "export const dep = 'dep:' + import.meta.url;");
  add("file:///app/lazy.js", "export default 'lazy'; globalThis.lazyRuns = (globalThis.lazyRuns ?? 0) + 1;");
  add("file:///app/main.js",
      "import { dep } from './dep.js';\n"
      "export const url = import.meta.url;\n"
      "export const resolved = import.meta.resolve('./lazy.js');\n"
      "export { dep };\n"
      "export const lazy = (await import('./lazy.js')).default;\n"
      "export const again = (await import('/app/lazy.js')).default;\n");
  auto id = rt->load_side_module("file:///app/main.js");
  ASSERT_TRUE(id) << id.error().display();
  ASSERT_TRUE(evaluate(id.value()));
  EXPECT_EQ(ns_json(id.value()),
            R"({"again":"lazy","dep":"dep:file:///app/dep.js","lazy":"lazy","resolved":"file:///app/lazy.js",)"
            R"("url":"file:///app/main.js"})");
  EXPECT_EQ(eval(*rt, "lazyRuns"), "1");
  EXPECT_EQ(loader->load_count("file:///app/lazy.js"), 1);
}

TEST_F(Modules, SameUrlIsOneModuleAndEvaluatesOnce) {
  add("file:///a.js", "globalThis.runs = (globalThis.runs ?? 0) + 1; export const x = 1;");
  auto first = rt->load_side_module("file:///a.js");
  auto second = rt->load_side_module("file:///a.js");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first.value(), second.value());
  EXPECT_EQ(rt->find_module("file:///a.js"), first.value());
  ASSERT_TRUE(evaluate(first.value()));
  auto again = evaluate(first.value());
  // A second evaluation is an error and not a silent repeat of the first result; runs stays 1 and
  // the namespace can still be read.
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().display().find("Module already evaluated"), std::string::npos);
  EXPECT_EQ(eval(*rt, "runs"), "1");
  EXPECT_EQ(ns_json(first.value()), R"({"x":1})");
  EXPECT_EQ(loader->load_count("file:///a.js"), 1);
}

// leaf.js is evaluated as a dependency of root.js. Loading it by URL afterwards succeeds, but
// evaluating it is refused as if it had been evaluated directly.
TEST_F(Modules, ModuleEvaluatedThroughAnImportCountsAsEvaluated) {
  add("file:///leaf.js", "export const leaf = 1;");
  add("file:///root.js", "import './leaf.js';");
  auto root = rt->load_side_module("file:///root.js");
  ASSERT_TRUE(root);
  ASSERT_TRUE(evaluate(root.value()));
  auto leaf = rt->load_side_module("file:///leaf.js");
  ASSERT_TRUE(leaf);
  auto r = evaluate(leaf.value());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("Module already evaluated"), std::string::npos);
}

TEST_F(Modules, TopLevelAwaitOnATimerCompletesWhileTheLoopRuns) {
  add("file:///tla.js", std::string(kSleep) + "await sleep(20); export const done = 'after timer';");
  auto id = rt->load_side_module("file:///tla.js");
  ASSERT_TRUE(id);
  ASSERT_TRUE(evaluate(id.value()));
  // The export is set after the 20 ms sleep, so finding it here shows that evaluate() waited for
  // the timer.
  EXPECT_EQ(ns_json(id.value()), R"({"done":"after timer"})");
}

// Loading reports syntax errors, missing imports and missing exports; evaluating reports what the
// module throws or an await that cannot settle. bad_name.js pulls in throws.js as a dependency but
// fails to link, so throws.js has not run and can still be evaluated below.
TEST_F(Modules, FailuresCarryTheirTexts) {
  add("file:///syntax.js", "export const = 1;");
  add("file:///throws.js", std::string(kSleep) + "await sleep(1); throw new TypeError('late failure');");
  add("file:///stalls.js", "await new Promise(() => {});");
  add("file:///imports_missing.js", "import './nowhere.js';");
  add("file:///bad_name.js", "import { nope } from './throws.js';");

  auto syntax = rt->load_side_module("file:///syntax.js");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error().display().find("SyntaxError"), std::string::npos) << syntax.error().display();
  EXPECT_NE(syntax.error().display().find("file:///syntax.js:1:"), std::string::npos) << syntax.error().display();

  auto missing = rt->load_side_module("file:///imports_missing.js");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("Module not found"), std::string::npos) << missing.error().display();

  auto bad_name = rt->load_side_module("file:///bad_name.js");
  ASSERT_FALSE(bad_name);
  // Importing a name that the other module does not export is a SyntaxError in JavaScript, raised
  // at linking before the module's code runs.
  EXPECT_NE(bad_name.error().display().find("SyntaxError"), std::string::npos) << bad_name.error().display();

  auto throws = rt->load_side_module("file:///throws.js");
  ASSERT_TRUE(throws);
  auto thrown = evaluate(throws.value());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().display().rfind("Uncaught TypeError: late failure\n    at file:///throws.js:2:", 0), 0u)
      << thrown.error().display();

  auto stalls = rt->load_side_module("file:///stalls.js");
  ASSERT_TRUE(stalls);
  // No timer or op is left that could settle the promise, so this must end with an error instead
  // of waiting for ever.
  auto stalled = evaluate(stalls.value());
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().display().find("Top-level await never settled"), std::string::npos);
  // None of this leaves an unhandled rejection behind.
  EXPECT_EQ(run_loop(*rt), "");
}

TEST_F(Modules, DynamicImportFailuresRejectThePromise) {
  add("file:///broken.js", "export default (;");
  eval(*rt, R"(
    globalThis.out = [];
    import('file:///broken.js').catch((e) => out.push(e.name));
    import('file:///absent.js').catch((e) => out.push(e.message));
  )");
  EXPECT_EQ(run_loop(*rt), "");
  // Sorted so that the result does not depend on which import fails first. One entry is an error
  // name, the other a message.
  EXPECT_EQ(eval(*rt, "out.sort().join('|')"), "Module not found|SyntaxError");
}

// With no loader given, a file URL cannot be fetched, and the error must say so rather than report
// a module that was not found.
TEST(ModulesWithoutLoader, OnlyExtensionModulesLoad) {
  auto rt = make_runtime();
  auto r = rt->load_side_module("file:///x.js");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("No module loader"), std::string::npos);
}

}  // namespace
}  // namespace kelp::runtime
