// The generated scripts run in a real runtime: batches keep going past a
// failing member, and no id can break out of the literal it is placed in.
#include <gtest/gtest.h>

#include "rsc/renderer/registration_scripts.h"
#include "rsc/renderer/renderer_test_support.h"
#include "rsc/renderer/script_batch.h"
#include "rsc/transform/component_hash.h"

namespace kelp::rsc::testing {
namespace {

// The first member throws a bare string, not an Error, so the text after its name in the message
// is the string itself. The global set by the second member shows that the batch went on after the
// throw.
TEST_F(RendererTest, ABatchRunsEveryMemberAndReportsAThrownString) {
  const std::string batch = run_script_batch({{"clear_environment", "throw 'plain string';"},
                                              {"detect_promises", "globalThis.__second_ran = true;"}});
  // The run itself succeeds even though a member threw: the failure travels inside the returned
  // value, and check_batch_result turns it into an error.
  auto value = run(batch_script_name(2), batch);
  ASSERT_TRUE(value) << value.error().display();
  auto checked = check_batch_result(value.value());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), ServerError::Kind::JsExecution);
  EXPECT_EQ(checked.error().message(), "Batch script execution failed:\n  - clear_environment: plain string");
  EXPECT_EQ(run("probe", "globalThis.__second_ran === true").value(), json::Value(true));

  auto clean = run(batch_script_name(1), run_script_batch({{"only", "1;"}}));
  ASSERT_TRUE(clean);
  EXPECT_TRUE(check_batch_result(clean.value()));
}

// A value fails only when success is false and errors is a list. A list without success being
// false passes, and so does a value that is no object at all, such as 42.
TEST(BatchResult, OnlyAFailureWithAnErrorListFails) {
  const auto check = [](const char* text) { return check_batch_result(json::parse(text).value()); };
  EXPECT_TRUE(check(R"({"success":false,"errors":"not a list"})"));
  EXPECT_TRUE(check(R"({"errors":[{"script":"a","error":"b"}]})"));
  EXPECT_TRUE(check("42"));
  // The three entries take three paths: the non-string error 7 becomes "Unknown error", the entry
  // without a script name is dropped, and the last is printed as it stands.
  auto mixed = check(R"({"success":false,"errors":[{"script":"a","error":7},{"error":"no name"},{"script":"b","error":"x"}]})");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "Batch script execution failed:\n  - a: Unknown error\n  - b: x");
  // Dropping every entry does not turn the failure into a success. The message is then just its
  // heading line.
  auto none = check(R"({"success":false,"errors":[{"error":"no name"}]})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Batch script execution failed:\n");
}

// The answer comes from the look of the text, not from parsing it. The comparison `a < b && c > d`
// counts as a component although it holds no markup, while a string with script tags does not.
TEST(ReactComponentSource, TextualTests) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"'use client'", true},
      {"const x = a < b && c > d;", true},
      {"import React from 'react';\nexport default function A() { return null; }", true},
      {"export default function A() { return 1; }", false},
      {"const s = '<script></script>';", false},
      {"", false},
  };
  for (const auto& [source, expected] : cases) EXPECT_EQ(is_react_component_source(source), expected) << source;
}

// Each id attacks a different kind of literal: the first closes a single-quoted string and a call,
// the second holds a double quote, a newline and U+2028, and the third has a backslash and a
// template placeholder.
TEST_F(RendererTest, HostileIdsStayInsideTheirLiterals) {
  ASSERT_TRUE(run("bootstrap", build_bootstrap_script()));
  for (const std::string& id : {std::string("x'); globalThis.__pwned = 1; ('"), std::string("q\"uote\nline\u2028sep"),
                               std::string("back\\slash`${globalThis.__pwned = 1}`")}) {
    SCOPED_TRACE(id);
    // The same id goes through each builder. For the dependency script it also sits inside a JSON
    // array, and for the import script inside the module address, so those nested places are
    // covered as well.
    const std::vector<std::pair<std::string, std::string>> scripts = {
        {"clear", build_cache_clear_script(id)},
        {"namespace", build_namespace_script(id)},
        {"current", build_current_component_script(id)},
        {"deps", build_load_script(id, LoadScriptKind::RegisterDependencies, json_string_array({id}))},
        {"verify", build_verify_script(id, registration_key(id))},
        {"environment", build_environment_script(id)},
        {"isolation", build_isolation_script(id)},
        {"import", build_load_script(id, LoadScriptKind::ImportModule, "file:///nowhere/" + id)},
    };
    for (const auto& [name, script] : scripts) {
      // An id that ended its literal early would mostly leave a syntax error behind, which shows
      // up here as a failed run.
      auto out = run("probe_" + name, script);
      EXPECT_TRUE(out) << name << ": " << out.error().display();
    }
    // Reading the id back proves more than that the script parsed: each quote, newline and
    // backslash must have arrived unchanged.
    EXPECT_EQ(run("probe", "String(globalThis.__current_rendering_component)").value(), json::Value(json::String(id)));
  }
  // The first and third ids would set this global if their text ran as code, so one check after
  // the loop covers both.
  EXPECT_EQ(run("probe", "typeof globalThis.__pwned").value(), json::Value("undefined"));
}

// Both scripts run before every render; what they leave behind must be the
// same on the second run for an id as on the first.
TEST_F(RendererTest, TheEnvironmentAndIsolationScriptsDoTheirWorkOnEveryRun) {
  ASSERT_TRUE(run("bootstrap", build_bootstrap_script()));
  // The scan has to cope with a promise held in a global and with an enumerable getter that throws
  // when read. 'Kept' already has component data, so its mark can show whether later runs preserve
  // it. The closing `true` keeps the Map returned by set from being the script's result.
  ASSERT_TRUE(run("setup", "globalThis.__test_pending = Promise.resolve(7);"
                           "Object.defineProperty(globalThis, '__test_throwing', {get() { throw new Error('no'); },"
                           " enumerable: true, configurable: true});"
                           "globalThis.__rsc_component_data.set('Kept', {mark: 1, promises: new Map(), values: new Map()}); true"));
  // The first round meets one id without component data and one with it; the second round finds
  // both already handled.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const std::string id : {"MyTestComponent", "Kept"}) {
      auto env = run("clear_env_" + id, build_environment_script(id));
      ASSERT_TRUE(env) << env.error().display();
      ASSERT_TRUE(env->is_object()) << json::to_string(*env);
      EXPECT_EQ(env->at("componentId"), json::Value(json::String(id)));
      EXPECT_EQ(env->at("source"), json::Value("component_specific_setup"));
      auto isolation = await(runtime::execute_awaited_script_with_timeout(renderer_->runtime, "detect_promises_" + id,
                                                                          build_isolation_script(id)));
      ASSERT_TRUE(isolation) << isolation.error().display();
      ASSERT_TRUE(isolation->is_object()) << json::to_string(*isolation);
      EXPECT_EQ(isolation->at("initialized"), json::Value(true));
      EXPECT_EQ(isolation->at("foundPromises"), json::Value(true));
    }
    // The next run gives the id a fresh Map of settled results.
    if (round == 0) {
      // Plants a leftover between the rounds. The size of 0 read at the end shows that the second
      // round did not carry it over.
      ASSERT_TRUE(run("stale", "globalThis.__component_resolved_promises.get('Kept').set('stale', 1); true"));
    }
  }
  // The array is evaluated from left to right, so its order matters. The size of Kept's results is
  // read as 0 first, then a result is registered under 'load(1)' and read back as 'load', and
  // after the cleanup the size is 0 again. The current component is 'Kept' because the inner loop
  // ends with it.
  auto state = run("probe", R"JS(JSON.stringify([
      __current_rendering_component,
      __component_permissions.get('MyTestComponent').componentType, __component_permissions.get('Kept').componentType,
      __rsc_component_data.get('Kept').mark, __rsc_component_data.get('MyTestComponent').isolated,
      __module_promises.get('__test_pending') === __test_pending, __resolved_values.get('__test_pending'),
      __component_resolved_promises.get('Kept').size,
      __register_component_result('Kept', 'load(1)', 5), __component_resolved_promises.get('Kept').get('load'),
      __isolateComponentData('New').isolated, __cleanupComponentIsolation('Kept'),
      __component_resolved_promises.get('Kept').size]))JS");
  ASSERT_TRUE(state) << state.error().display();
  // JSON.stringify ran inside the script, so the answer is one JSON string and is compared as
  // text, not as an array.
  EXPECT_EQ(*state, json::Value(R"(["Kept","test","generic",1,true,true,7,0,true,5,true,true,0])"));
}

// The scan asks the platform's storage objects nothing (each read would query
// the store), yet finds a thenable wherever page code put one.
TEST_F(RendererTest, TheIsolationScanSkipsOnlyThePlatformsStorageReads) {
  ASSERT_TRUE(run("bootstrap", build_bootstrap_script()));
  // Wraps the storage read operation in a counter. Both stores hold a key named 'then', so a plain
  // `localStorage.then` in the scan would reach the store and raise the count.
  ASSERT_TRUE(run("count", R"JS(
      const ops = Kelp.core.ops, get = ops.op_webstorage_get;
      globalThis.__storage_reads = 0;
      ops.op_webstorage_get = (...args) => { globalThis.__storage_reads++; return get(...args); };
      localStorage.setItem('then', 'stored'); sessionStorage.setItem('then', 'stored'); true)JS"));
  // Each case changes the globals, names which storage object must then be recorded as thenable,
  // and brings its own undo script.
  struct Case {
    const char* setup;
    const char* undo;
    bool local_found;
    bool session_found;
  };
  // A stored string named 'then' is no method, so the first case finds nothing. A method on
  // Storage.prototype is shared by both objects, so both are found. Replacing the localStorage
  // global affects that name alone. These then methods never call back, so the scan must also
  // finish without an answer from them.
  const Case cases[] = {
      {"true", "true", false, false},
      {"Storage.prototype.then = function() {}; true", "delete Storage.prototype.then; true", true, true},
      {"globalThis.__kept = localStorage; Object.defineProperty(globalThis, 'localStorage', "
       "{value: {then() {}}, enumerable: true, configurable: true}); true",
       "Object.defineProperty(globalThis, 'localStorage', {value: __kept, enumerable: true, configurable: true}); true",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    ASSERT_TRUE(run("setup", c.setup));
    // Starts each case with an empty table and a zero count, so a hit from the previous case
    // cannot satisfy this one.
    ASSERT_TRUE(run("reset", "globalThis.__module_promises = new Map(); globalThis.__storage_reads = 0; true"));
    auto isolation = await(runtime::execute_awaited_script_with_timeout(renderer_->runtime, "detect_promises_Scan",
                                                                        build_isolation_script("Scan")));
    ASSERT_TRUE(isolation) << isolation.error().display();
    EXPECT_EQ(run("probe", "__module_promises.has('localStorage')").value(), json::Value(c.local_found));
    EXPECT_EQ(run("probe", "__module_promises.has('sessionStorage')").value(), json::Value(c.session_found));
    // The count must stay at zero in the cases that find a thenable too, not just in the one that
    // finds none.
    EXPECT_EQ(run("probe", "__storage_reads").value(), json::Value(0));
    // The cases share one runtime, so a method left on the prototype would make the next case find
    // both objects.
    ASSERT_TRUE(run("undo", c.undo));
  }
}

// The id has '-' and '/', which become '_' in the first planted name, Component_my_comp_x. The
// name with the raw id after the prefix is planted as well, to show that it is left alone.
TEST_F(RendererTest, TheClearScriptRemovesEveryGlobalOfAnEarlierRegistration) {
  const std::string id = "my-comp/x";
  ASSERT_TRUE(run("bootstrap", build_bootstrap_script()));
  ASSERT_TRUE(run("setup", "globalThis['Component_my_comp_x'] = 1; globalThis['Component_my-comp/x'] = 1;"
                           "globalThis[" + js_string_literal(registration_key(id)) + "] = () => 1;"
                           "globalThis[" + js_string_literal(id) + "] = () => 1;"
                           "globalThis.__rsc_modules[" + js_string_literal(id) + "] = {};"));
  auto out = run("force_v8_cache_clear_x.js", build_cache_clear_script(id));
  ASSERT_TRUE(out);
  // Five entries are planted, four globals and one module entry. The probe below shows that
  // Component_my-comp/x stays, which agrees with a count of four.
  EXPECT_EQ(out->at("clearedCount"), json::Value(4));
  EXPECT_EQ(run("probe", "Object.keys(globalThis).filter((k) => k.startsWith('Component_')).join(',')").value(),
            json::Value("Component_my-comp/x"));
  // Running the bootstrap a second time succeeds and reports that the state is already there.
  auto again = run("bootstrap_again", build_bootstrap_script());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("reason"), json::Value("already_initialized"));
}

}  // namespace
}  // namespace kelp::rsc::testing
