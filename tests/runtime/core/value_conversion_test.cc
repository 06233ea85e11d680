// JavaScript values to JSON: the structural rules, the JSON.stringify
// fallback, the failure object, and values that must not blow the stack.
#include <gtest/gtest.h>

#include <chrono>

#include "runtime/runtime_test_support.h"
#include "runtime/core/value_conversion.h"

namespace kelp::runtime {
namespace {

using testing::make_runtime;

// The conversion of the script's value: compact JSON, or "ERR: " + message.
std::string convert(Runtime& rt, const std::string& code) {
  auto value = rt.execute_script("convert.js", code);
  if (!value) return "SCRIPT: " + value.error().display();
  Runtime::Scope scope(rt);
  auto json = v8_value_to_json(scope.isolate(), scope.context(), value.value().get(scope.isolate()));
  if (!json) {
    EXPECT_EQ(json.error().kind(), ServerError::Kind::JsExecution);
    return "ERR: " + json.error().message();
  }
  return json::to_string(json.value());
}

TEST(ValueConversion, StructuralRules) {
  auto rt = make_runtime();
  struct Case {
    const char* code;
    const char* json;
  } cases[] = {
      {"({b: 1, a: 'x', c: [true, null, undefined], d: undefined, e: {f: -2}})",
       R"({"b":1,"a":"x","c":[true,null,null],"e":{"f":-2}})"},
      {"undefined", "null"},
      {"null", "null"},
      {"'text \\u00e9'", "\"text \xc3\xa9\""},
      {"7", "7"},
      {"-7", "-7"},
      {"3.5", "3.5"},
      {"2 ** 32", "4294967296.0"},
      {"2 ** 31", "2147483648"},
      {"[NaN, Infinity, -Infinity]", "[null,null,null]"},
      {"[1, , 3]", "[1,null,3]"},
      {"Promise.resolve(1)", "{}"},
      {"(() => 1)", "{}"},
      {"({[Symbol('s')]: 1, k: 2})", R"({"k":2})"},
      {"const o = Object.create({inherited: 1}); o.own = 2; o", R"({"own":2})"},
      {"({a: 1, toJSON() { return 'ignored'; }})", R"({"a":1,"toJSON":{}})"},
      {"const shared = {x: 1}; ({p: shared, q: shared})", R"({"p":{"x":1},"q":{"x":1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(*rt, c.code), c.json) << c.code;
}

TEST(ValueConversion, FallbackAndFailures) {
  auto rt = make_runtime();
  struct Case {
    const char* code;
    const char* expected;  // whole result, or a prefix ending in "..."
  } cases[] = {
      // The structural converter reports a BigInt, and so does JSON.stringify.
      {"10n", "ERR: Failed to convert V8 value of type 'bigint' to JSON: BigInt values cannot be converted to JSON. "
              "V8 value details: 10"},
      {"({n: 1n})", "ERR: Failed to convert V8 value of type 'object' to JSON: ..."},
      // toJSON matters only once the fallback runs.
      {"({n: 1n, toJSON() { return {via: 'toJSON'}; }})", R"({"via":"toJSON"})"},
      // A symbol aborts the converter; JSON.stringify drops it inside objects...
      {"({a: Symbol('s'), b: 1})", R"({"b":1})"},
      // ...but not as the whole value.
      {"Symbol('alone')",
       R"x({"__serialization_error":true,"error":"V8 value could not be serialized","type":"symbol",)x"
       R"x("details":"V8 serialization panicked for type 'symbol', using fallback. V8 value details: Symbol(alone)"})x"},
      // Cycles and depth end in a clear error, not a native stack overflow.
      {"const a = {}; a.self = a; a", "ERR: Failed to convert V8 value of type 'object' to JSON: value is cyclic..."},
      {"let d = []; for (let i = 0; i < 100000; i++) d = [d]; d",
       "ERR: Failed to convert V8 value of type 'object' to JSON: value is nested too deeply..."},
      {"JSON.stringify = 5; 3n", "ERR: Failed to convert V8 value of type 'bigint' to JSON: ..."},
  };
  for (const auto& c : cases) {
    std::string expected = c.expected;
    std::string got = convert(*rt, c.code);
    if (expected.ends_with("...")) {
      expected.resize(expected.size() - 3);
      EXPECT_EQ(got.substr(0, expected.size()), expected) << c.code;
    } else {
      EXPECT_EQ(got, expected) << c.code;
    }
  }
  // A shallower deep value converts structurally.
  EXPECT_EQ(convert(*rt, "let e = 1; for (let i = 0; i < 300; i++) e = [e]; e").size(), 601u);
}

// Strings beyond one native call's slice convert piecewise: pairs split
// between slices and lone halves come out as one native call would write
// them; a string past the size cap is refused without being converted.
TEST(ValueConversion, LongStrings) {
  auto rt = make_runtime();
  const std::size_t slice = std::size_t{1} << 20;
  // A pair whose halves straddle a slice boundary, then a lone high and a
  // lone low half.
  std::string got = convert(*rt, "'a'.repeat(" + std::to_string(slice - 1) +
                                     ") + '\\u{1F600}' + 'b\\ud800c\\udc00' + 'é'.repeat(10)");
  std::string expected = "\"" + std::string(slice - 1, 'a') + "\xF0\x9F\x98\x80" + "b\xEF\xBF\xBD" + "c\xEF\xBF\xBD";
  for (int i = 0; i < 10; ++i) expected += "\xC3\xA9";
  expected += "\"";
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << got.substr(slice - 8, 40);

  const auto start = std::chrono::steady_clock::now();
  const std::string refused = "ERR: Failed to convert V8 value of type 'string' to JSON: the JSON text is larger than";
  EXPECT_EQ(convert(*rt, "'x'.repeat(300000000)").substr(0, refused.size()), refused);
  // Refused from its length alone; the error carries a short excerpt.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_LT(convert(*rt, "'x'.repeat(300000000)").size(), 2000u);
}

TEST(ValueConversion, ModuleNamespaces) {
  auto loader = std::make_shared<MemoryLoader>();
  loader->store_module_code("file:///ns.js", "export const b = 2; export const a = [1]; export default 'd';");
  auto rt = make_runtime({}, loader);
  auto id = rt->load_side_module("file:///ns.js");
  ASSERT_TRUE(id);
  ASSERT_TRUE(run_blocking(*rt, rt->evaluate_module(id.value())));
  auto ns = read_module_namespace(*rt, id.value());
  ASSERT_TRUE(ns);
  EXPECT_EQ(json::to_string(ns.value()), R"({"a":[1],"b":2,"default":"d"})");
  auto missing = read_module_namespace(*rt, 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to get module namespace: Unknown module id 999");
}

TEST(ValueConversion, JsonBackToJavaScript) {
  auto rt = make_runtime();
  auto value = json::parse(R"({"z":[1,2.5,"s",null,true,{"k":-3}],"a":18446744073709551615})");
  ASSERT_TRUE(value);
  Runtime::Scope scope(*rt);
  auto v8_value = json_to_v8(scope.isolate(), scope.context(), value.value()).ToLocalChecked();
  auto back = v8_value_to_json(scope.isolate(), scope.context(), v8_value);
  ASSERT_TRUE(back);
  EXPECT_EQ(json::to_string(back.value()), R"({"z":[1,2.5,"s",null,true,{"k":-3}],"a":18446744073709552000.0})");
}

}  // namespace
}  // namespace kelp::runtime
