// Building an instance from an extension list.
#include <gtest/gtest.h>

#include "runtime/runtime_test_support.h"

namespace kelp::runtime {
namespace {

using testing::eval;
using testing::make_runtime;

// An extension whose entry module appends its name to globalThis.order.
Extension recorder(std::string name, std::vector<std::string> deps = {}) {
  Extension ext;
  ext.name = name;
  ext.dependencies = std::move(deps);
  // The specifier must begin with 'ext:', the extension's name and a slash, as BadListsAreRefused
  // checks: recorder("a") yields ext:a/mod.js, which is also the entry module.
  std::string spec = "ext:" + name + "/mod.js";
  ext.modules = {{spec, "(globalThis.order ?" "?= []).push('" + name + "');"}};
  ext.entry_module = spec;
  return ext;
}

struct Marker {
  std::vector<std::string> seen;
};

TEST(Extensions, EntryModulesAndStateInitialisersRunInListOrder) {
  auto a = recorder("a");
  auto b = recorder("b", {"a"});
  auto c = recorder("c", {"a", "b"});
  c.modules.push_back({"ext:c/helper.js", "export const helper = 'h';"});
  c.modules[0].source = "import { helper } from 'ext:c/helper.js'; globalThis.order.push('c:' + helper);";
  a.op_state_init = [](OpState& s) { s.put(Marker{{"a"}}); };
  // try_borrow gives null for a type not yet stored, so this relies on a's initialiser having put
  // the Marker first.
  b.op_state_init = [](OpState& s) { s.try_borrow<Marker>()->seen.push_back("b"); };
  auto rt = make_runtime({a, b, c});
  ASSERT_TRUE(rt);
  EXPECT_EQ(eval(*rt, "order.join(',')"), "a,b,c:h");
  EXPECT_EQ(rt->op_state().try_borrow<Marker>()->seen, (std::vector<std::string>{"a", "b"}));
}

TEST(Extensions, BadListsAreRefused) {
  Extension no_source = recorder("n");
  no_source.modules[0].source.reset();
  Extension wrong_prefix = recorder("w");
  wrong_prefix.modules[0].specifier = "ext:other/mod.js";
  // Both names change together, so the prefix is the one thing wrong with this extension.
  wrong_prefix.entry_module = "ext:other/mod.js";
  Extension throwing = recorder("t");
  throwing.modules[0].source = "throw new Error('boom in entry');";
  struct Case {
    std::vector<Extension> list;
    std::string expected;
  } cases[] = {
      {{recorder("b", {"a"}), recorder("a")}, "Extension 'b' depends on 'a', which must come earlier"},
      {{recorder("a", {"missing"})}, "Extension 'a' depends on 'missing'"},
      {{recorder("a", {"a"})}, "Extension 'a' depends on 'a'"},
      {{recorder("a"), recorder("a")}, "Extension 'a' is listed more than once"},
      {{no_source}, "Extension module 'ext:n/mod.js' has no source"},
      {{wrong_prefix}, "must begin with 'ext:w/'"},
      {{throwing}, "Uncaught Error: boom in entry"},
  };
  for (auto& c : cases) {
    RuntimeOptions options;
    options.extensions = c.list;
    // Created directly and not through make_runtime, because the test needs the error. A throw in
    // an entry module fails the creation too.
    auto r = Runtime::create(std::move(options));
    ASSERT_FALSE(r) << c.expected;
    EXPECT_NE(r.error().display().find(c.expected), std::string::npos) << r.error().display();
  }
}

TEST(Extensions, MiddlewareSeesEveryOpIncludingTheCoreOnes) {
  auto seen = std::make_shared<std::vector<std::string>>();
  Extension first = recorder("first");
  first.ops = {OpDecl::make_sync("op_answer", [](OpCall& c) -> OpResult { return v8::Number::New(c.isolate(), 1); })};
  Extension second = recorder("second");
  second.middleware = [seen](OpDecl d) {
    seen->push_back(d.name);
    if (d.name == "op_answer")
      d.sync = [](OpCall& c) -> OpResult { return v8::Number::New(c.isolate(), 42); };
    return d;
  };
  auto rt = make_runtime({first, second});
  ASSERT_TRUE(rt);
  // The middleware belongs to second, yet it gets the core op and first's op, once per declaration
  // and before any call. The comparison is exact, so a change to the core ops can change this
  // list.
  EXPECT_EQ(*seen, (std::vector<std::string>{"op_panic", "op_answer"}));
  EXPECT_EQ(eval(*rt, "Kelp.core.ops.op_answer()"), "42");
}

TEST(Extensions, TranspileHookSeesExtensionSources) {
  RuntimeOptions options;
  Extension ext = recorder("ts");
  ext.modules[0].source = "globalThis.value = __VALUE__;";
  options.extensions = {ext};
  options.transpile_extension_source = [](std::string_view name, std::string_view source) -> Result<std::string, std::string> {
    std::string s(source);
    // 9 is the length of __VALUE__. replace throws when find returns npos, so a source that
    // reaches this hook must hold the placeholder.
    s.replace(s.find("__VALUE__"), 9, "'" + std::string(name) + "'");
    return s;
  };
  auto rt = make_runtime(std::move(options));
  ASSERT_TRUE(rt);
  EXPECT_EQ(eval(*rt, "value"), "ext:ts/mod.js");
}

}  // namespace
}  // namespace kelp::runtime
