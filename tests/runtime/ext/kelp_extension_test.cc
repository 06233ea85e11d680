// The base extension: globalThis.kelp, the descriptor exports, its ops and
// the op_panic replacement.
#include <gtest/gtest.h>

#include "runtime/ext/kelp/kelp_extension.h"
#include "runtime/runtime_test_support.h"

namespace kelp::runtime::ext {
namespace {

using testing::eval;
using testing::run_loop;

class KelpExtension : public ::testing::Test {
 protected:
  void SetUp() override {
    rt = testing::make_runtime({kelp_extension()});
    ASSERT_TRUE(rt);
    // describe() turns the outcome of a call into text, so a throw can be compared like a result.
    // `k` is set only when the import promise resolves.
    eval(*rt, R"(
      globalThis.describe = (f) => { try { return "returned " + f(); }
        catch (e) { return `${e.constructor.name}: ${e.message}`; } };
      import('ext:kelp/kelp.js').then((m) => { globalThis.k = m; });
    )");
    // The loop has to run before a test body uses `k`; an empty string means it finished without
    // an error.
    ASSERT_EQ(run_loop(*rt), "");
  }
  std::unique_ptr<Runtime> rt;
};

TEST_F(KelpExtension, GlobalObjectBehaviour) {
  // Reading any name on kelp.functions gives a function, and an unknown name fails only when
  // called. kelp is frozen: outside strict mode the write to bail is dropped silently, in strict
  // mode adding a property throws. op_panic throws a catchable error instead of ending the
  // process, which the last case confirms by evaluating once more, so it has to stay last. If
  // converting the message to text throws, that error is what the caller sees.
  struct Case {
    const char* code;
    const char* expected;
  } cases[] = {
      {"typeof kelp.functions.anything", "function"},
      {"describe(() => kelp.functions.anything(1, 2))", "Error: Function 'anything' is not callable"},
      {"describe(() => kelp.register_entrypoint(5))", "TypeError: expected Function"},
      {"describe(() => kelp.register_entrypoint(() => 1))", "returned undefined"},
      {"describe(() => kelp.bail('x'))", "Error: x"},
      {"kelp.bail = 1; typeof kelp.bail", "function"},
      {"describe(() => { 'use strict'; kelp.extra = 1; })",
       "TypeError: Cannot add property extra, object is not extensible"},
      {"Object.isFrozen(kelp)", "true"},
      {"describe(() => kelp.async_functions.f())", "TypeError: core.ops[opName] is not a function"},
      {"describe(() => Kelp.core.ops.op_panic('boom'))", "Error: boom"},
      {"describe(() => Kelp.core.ops.op_panic({ toString() { throw new RangeError('no text'); } }))",
       "RangeError: no text"},
      {"'still running'", "still running"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(*rt, c.code), c.expected) << c.code;
}

TEST_F(KelpExtension, EntrypointRegistrationReplacesTheEarlierOne) {
  eval(*rt, "kelp.register_entrypoint(function first() {}); kelp.register_entrypoint(function second() {})");
  // The registration is looked up in the op state by its type; null would mean that nothing was
  // registered.
  auto* entry = rt->op_state().try_borrow<RegisteredEntrypoint>();
  ASSERT_NE(entry, nullptr);
  // Handles may only be created while the isolate is entered and a handle scope is open, so this
  // has to precede Get().
  Runtime::Scope scope(*rt);
  auto name = entry->function.Get(scope.isolate())->GetName();
  EXPECT_EQ(std::string(*v8::String::Utf8Value(scope.isolate(), name)), "second");
}

TEST_F(KelpExtension, DescriptorExports) {
  // `reads` is a global so that the getter's calls can be counted from later evaluations.
  eval(*rt, R"(
    globalThis.reads = 0;
    k.applyToGlobal({
      hidden: k.nonEnumerable(1),
      fixed: k.readOnly(2),
      listed: k.writeable(3),
      computed: k.getterOnly(() => ++reads),
    });
    k.applyToNamespace({ extra: k.readOnly('ns') });
  )");
  // The order matters, since `hidden` is deleted after the case that writes to it. Writing 20 to
  // `fixed` is ignored, giving "10,2". `computed` is read three times, the write of 99 having no
  // effect, so it ends at 3; an earlier read would shift that number, and Object.keys does not
  // trigger the getter.
  struct Case {
    const char* code;
    const char* expected;
  } cases[] = {
      {"JSON.stringify(k.nonEnumerable(1))", R"({"value":1,"writable":true,"enumerable":false,"configurable":true})"},
      {"JSON.stringify(k.readOnly(1))", R"({"value":1,"writable":false,"enumerable":false,"configurable":true})"},
      {"JSON.stringify(k.writeable(1))", R"({"value":1,"writable":true,"enumerable":true,"configurable":true})"},
      {"const keys = Object.keys(globalThis); [keys.includes('hidden'), keys.includes('fixed'), "
       "keys.includes('listed'), keys.includes('computed')].join()",
       "false,false,true,true"},
      {"hidden = 10; fixed = 20; hidden + ',' + fixed", "10,2"},
      {"delete globalThis.hidden", "true"},
      {"computed; computed; computed = 99; computed", "3"},
      {"Kelp.extra", "ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(*rt, c.code), c.expected) << c.code;
}

TEST_F(KelpExtension, RegisteredHostFunctionsTakeAndReturnJson) {
  HostFunctionMap functions;
  functions["sum"] = [](const std::vector<json::Value>& args) -> Result<json::Value, std::string> {
    double total = 0;
    for (const auto& a : args) total += a.to_number<double>();
    json::Object out;
    out["total"] = total;
    out["count"] = args.size();
    return json::Value(std::move(out));
  };
  // The error string returned by a host function becomes the message of the thrown Error.
  functions["fail"] = [](const std::vector<json::Value>&) -> Result<json::Value, std::string> {
    return Err(std::string("host says no"));
  };
  // The map is moved into the op state after the runtime was built, so the functions must be
  // looked up at call time.
  rt->op_state().put(std::move(functions));
  // 1 + 2 + 3.5 gives a total of 6.5 from 3 arguments. Calling the op directly skips the wrapper
  // that gathers arguments into an array, so the bare 1 is refused. A BigInt has no JSON form and
  // fails during conversion.
  struct Case {
    const char* code;
    const char* expected;
  } cases[] = {
      {"JSON.stringify(kelp.functions.sum(1, 2, 3.5))", R"({"total":6.5,"count":3})"},
      {"describe(() => kelp.functions.fail())", "Error: host says no"},
      {"describe(() => kelp.functions.nothing())", "Error: Function 'nothing' is not callable"},
      {"describe(() => Kelp.core.ops.call_registered_function('sum', 1))",
       "TypeError: expected an array of arguments"},
      {"describe(() => kelp.functions.sum(1n))", "TypeError: Failed to convert V8 value of type 'bigint' to JSON: ..."},
  };
  for (const auto& c : cases) {
    std::string expected = c.expected;
    std::string got = eval(*rt, c.code);
    // A trailing "..." asks for a prefix match: the three dots are dropped and the result is cut
    // to the same length, leaving the rest of the message open.
    if (expected.ends_with("...")) {
      expected.resize(expected.size() - 3);
      got = got.substr(0, expected.size());
    }
    EXPECT_EQ(got, expected) << c.code;
  }
}

}  // namespace
}  // namespace kelp::runtime::ext
