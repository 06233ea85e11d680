// Script requests on a real runtime instance: how code is run, how failures
// read, environment injection, promise waits and component registration.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/host/host_test_support.h"
#include "runtime/ext/kelp/kelp_extension.h"
#include "runtime/host/host_extensions.h"
#include "runtime/host/lazy_runtime.h"
#include "runtime/host/runtime_handle.h"

namespace kelp::runtime {
namespace {

using testing::await_on_test_thread;

// Folds success and failure into one string so that tables can compare either. A JSON string keeps
// its quotes, so a value cannot be mistaken for an "error: " text.
std::string text_of(const Result<json::Value, ServerError>& r) {
  return r ? json::to_string(r.value()) : "error: " + r.error().display();
}

class HostScripts : public testing::HostRuntimeTest {
 protected:
  HostScripts() : HostRuntimeTest(/*with_process=*/true) {}

  // Waits for the answer before returning, so calls run strictly one after another and globals set
  // by one script are there for the next.
  std::string run(std::string name, std::string code) {
    return text_of(await_on_test_thread(execute_script_with_timeout(handle, std::move(name), std::move(code))));
  }
};

TEST_F(HostScripts, PlainModuleAndFailureClassification) {
  struct Case {
    const char* name;
    const char* code;
    const char* expected_prefix;
  };
  // Rows share one runtime and their order matters: "tla_read" reads what "tla" set, and the
  // second "exporting" is answered as already evaluated because the name was used before, even
  // though its code differs. "plain" merely holds the word export inside a string, so it runs as a
  // script and gives its length, 16.
  const Case cases[] = {
      {"plain", "const s = 'export default 1'; s.length", "16"},
      {"syntax", "let x = ;", "error: JavaScript execution error: Syntax error in script 'syntax': "},
      {"thrown", "throw new TypeError('bad input')",
       "error: JavaScript execution error: Runtime error in script 'thrown': "},
      {"reference", "missingFunction()", "error: JavaScript execution error: Runtime error in script 'reference': "},
      {"exporting", "export const a = 1;", "null"},
      {"exporting", "export const a = 2;", R"({"status":"already_evaluated","component":"exporting"})"},
      {"marked", "\"use module\"; globalThis.marked = 1;", "null"},
      {"tla", "await new Promise((r) => setTimeout(r, 10)); globalThis.tla = 'done';", "null"},
      {"tla_read", "globalThis.tla", "\"done\""},
      {"importing", "import x from 'file:///nowhere.js';",
       "error: JavaScript execution error: Failed to load module 'importing': "},
      {"dyn", "import('file:///nowhere.js').catch(() => 1); 5", "5"},
  };
  for (const auto& c : cases) {
    // Prefixes are compared because the engine's own message follows the fixed part in the error
    // rows.
    const std::string got = run(c.name, c.code);
    EXPECT_TRUE(got.starts_with(c.expected_prefix)) << c.name << ": " << got;
  }
  // Plain scripts run again every time.
  EXPECT_EQ(run("count", "globalThis.n = (globalThis.n || 0) + 1"), "1");
  // The same name and code give 2 the second time; the "already_evaluated" answer above belongs to
  // modules.
  EXPECT_EQ(run("count", "globalThis.n = (globalThis.n || 0) + 1"), "2");
}

// A batch's answer read member by member is what the general conversion
// gives, and any other shape still gets the general conversion.
TEST_F(HostScripts, BatchAnswersReadAsTheGeneralConversionReadsThem) {
  // The first value has exactly the expected shape. The others each bend it: a fractional or NaN
  // timestamp, an extra member, another order, a filled or decorated array, a getter, a hidden
  // property, a proxy, or no such object at all.
  const char* values[] = {
      "({success: true, errors: [], timestamp: 1797598914817})",
      "({success: true, errors: [], timestamp: 1.5})",
      "({success: true, errors: [], timestamp: NaN})",
      "({success: true, errors: [], timestamp: 1, extra: 2})",
      "({errors: [], success: true, timestamp: 1})",
      "({success: false, errors: [{script: 'a', error: 'b'}], timestamp: 1})",
      "({success: true, errors: Object.assign([], {note: 1}), timestamp: 1})",
      "({success: true, errors: [], get timestamp() { globalThis.reads = (globalThis.reads || 0) + 1; return 7; }})",
      "Object.defineProperty({success: true, errors: []}, 'timestamp', {value: 3, enumerable: false})",
      "new Proxy({success: true, errors: [], timestamp: 1}, {})",
      "[true, [], 1]",
      "'text'",
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    // Each value is run afresh under both names, and the two answers must be the same text.
    EXPECT_EQ(run("batch_execution_2", value), run("plain_value", value));
  }
  // One getter call for each of the two runs. A batch reading that called the getter and then fell
  // back to the general conversion would make it 3.
  EXPECT_EQ(run("reads", "globalThis.reads"), "2");
}

TEST_F(HostScripts, ComponentRegistration) {
  // The registration function finds the component through this.default, so it has to be called
  // with the module's namespace as its receiver.
  const std::string ok = "export default function Card() { return 1; }\n"
                         "export function __kelp_register() { globalThis.Card = this.default; return true; }\n";
  EXPECT_EQ(run("component_Card", ok), "null");
  EXPECT_EQ(run("check", "typeof globalThis.Card"), "\"function\"");
  // Sending the same component again is answered by name and does not fail, so callers may repeat
  // a registration.
  EXPECT_EQ(run("component_Card", ok), R"({"status":"already_evaluated","component":"component_Card"})");

  // No registration function: the failure is reported as a failure.
  const std::string missing = run("component_Bare", "export default 1;");
  // The module itself evaluates without trouble; the missing function alone turns the request into
  // an error, which is also logged to the output stream.
  EXPECT_EQ(missing,
            "error: JavaScript execution error: Failed to register component 'component_Bare': No __kelp_register "
            "function found");
  EXPECT_TRUE(console.out_has("[KELP_ERROR] Registration failed: No __kelp_register function found"));
}

TEST_F(HostScripts, EnvironmentInjection) {
  // Holds both kinds of quote, a backslash, line breaks and U+2028, each of which could break a
  // script if a value were pasted into it unescaped.
  const std::string tricky = "q\"uo'te \\back\nline\r\xE2\x80\xA8";
  auto with_env = create_js_runtime(EnvMap{{"TRICKY", tricky}, {"EXISTING", "new"}}, options());
  auto r = await_on_test_thread(
      execute_script_with_timeout(with_env, "env", "[process.env.TRICKY, process.env.EXISTING, process.env.KEEP]"));
  ASSERT_TRUE(r) << r.error().display();
  // Injection merges into the environment: EXISTING is overwritten with "new", while KEEP, absent
  // from the map, still has its earlier value.
  json::Array expected{json::Value(tricky), json::Value("new"), json::Value("kept")};
  EXPECT_EQ(r.value(), json::Value(expected));

  // Without a process global the injection only warns.
  ExecutorOptions bare;
  bare.console = console.sink();
  bare.new_loader = loaders.factory();
  // With the kelp extension alone there is no process global to write to. The script below still
  // succeeds, and the failed injection shows up as a warning on the error stream.
  bare.extensions = [] { return std::vector<Extension>{ext::kelp_extension()}; };
  auto no_process = create_js_runtime(EnvMap{{"A", "1"}}, bare);
  EXPECT_TRUE(await_on_test_thread(execute_script_with_timeout(no_process, "x", "1")));
  EXPECT_TRUE(console.err_has("[KELP_WARN] Failed to inject environment variables: "));
}

TEST_F(HostScripts, PromiseWaitsByName) {
  // 1200 ms lies past the 1000 ms that the event loop runs after a request, so 'late' can be
  // answered only if the promise is really waited for.
  const char* later = "new Promise((r) => setTimeout(() => r('late'), 1200))";
  // Waited for: the value; not waited for: the promise object as JSON.
  EXPECT_EQ(run("render_SuspenseDemo", later), "\"late\"");
  EXPECT_EQ(run("render_Home", later), "{}");
  // An undefined result gets its own marker, so a caller can tell it from a timeout and from a
  // null value.
  EXPECT_EQ(run("promise_test_undefined", "Promise.resolve(undefined)"),
            R"({"__completion_error":"Promise completed but no value stored"})");
  const std::string rejected =
      run("promise_test_reject", "new Promise((_, reject) => setTimeout(() => reject(new Error('nope')), 1500))");
  EXPECT_TRUE(rejected.starts_with(R"({"__promise_error":true,"error":"Error: nope","stack":"Error: nope)")) << rejected;
  // A thenable that is no native promise is not waited for.
  EXPECT_EQ(run("promise_test_thenable", "({ then() {}, v: 1 })"), R"({"then":{},"v":1})");

  ::setenv("KELP_PROMISE_RESOLUTION_TIMEOUT_MS", "0", 1);
  // A base of 0 stays 0 under any factor, so the wait gives up at once. The debug part shows that
  // the promise had neither completed nor stored a value.
  EXPECT_EQ(run("promise_test_never", "new Promise(() => {})"),
            R"({"__timeout_error":"Promise did not resolve in time","__debug_info":{"completion_flag":false,"resolved_value":null}})");
  ::unsetenv("KELP_PROMISE_RESOLUTION_TIMEOUT_MS");
}

TEST_F(HostScripts, AwaitedScriptsWaitWhateverTheirNameUpToTheirLimit) {
  const char* later = "new Promise((r) => setTimeout(() => r('late'), 1200))";
  // The limit is set on a copy of the handle, so later calls through the fixture's own handle keep
  // their usual timeout while using the same runtime.
  auto awaited = [&](std::uint64_t limit, std::string code) {
    JsRuntimeHandle limited = handle;
    limited.timeout_ms = limit;
    return text_of(await_on_test_thread(execute_awaited_script_with_timeout(limited, "render_Home", std::move(code))));
  };
  // Past the 1000 ms after-request run, under a name that is never waited for.
  EXPECT_EQ(awaited(5000, later), "\"late\"");
  // A value that is no promise is answered directly; awaiting changes nothing for it.
  EXPECT_EQ(awaited(5000, "1 + 1"), "2");
  // Past the limit: the caller's timeout, and the thread is free at once.
  EXPECT_EQ(awaited(300, "new Promise(() => {})"), "error: Timeout error: Script execution timed out after 300 ms");
  // A promise that never settles must not hold the thread once its caller has timed out, or this
  // request would be stuck behind it.
  EXPECT_EQ(run("after", "'free'"), "\"free\"");
}

TEST_F(HostScripts, AwaitedScriptsAnswerAlikeWithOrWithoutTheWaitScripts) {
  // "render_Home" is awaited without the wait's scripts, "render_TestHome"
  // with them; both must give the same answers.
  auto awaited = [&](std::string name, std::string code) {
    return text_of(await_on_test_thread(execute_awaited_script_with_timeout(handle, std::move(name), std::move(code))));
  };
  // Covers promises settled at once and later, values that JSON cannot carry (NaN, undefined), and
  // reasons that are no Error: a string, a symbol, and an object whose stack is not text.
  const std::vector<std::string> cases = {
      "Promise.resolve({ a: [1, 'x'] })",
      "new Promise((r) => setTimeout(() => r(NaN), 20))",
      "Promise.resolve(undefined)",
      "Promise.resolve(null)",
      "Promise.reject(new Error('at once'))",
      "new Promise((_, reject) => setTimeout(() => reject(new TypeError('later')), 20))",
      "Promise.reject('plain text')",
      "Promise.reject(Symbol('s'))",
      "Promise.reject({ stack: 0, toString() { return 'custom'; } })",
  };
  for (const auto& code : cases) {
    SCOPED_TRACE(code);
    const std::string direct = awaited("render_Home", code);
    const std::string scripted = awaited("render_TestHome", code);
    const bool rejected = direct.starts_with(R"({"__promise_error":true,)");
    if (rejected) {
      // The stacks differ by the script that made them; the rest must not.
      EXPECT_EQ(direct.substr(0, direct.find("\n")), scripted.substr(0, scripted.find("\n")));
    } else {
      EXPECT_EQ(direct, scripted);
    }
  }
  const std::string rejected = awaited("render_Home", "Promise.reject(new Error('x'))");
  EXPECT_TRUE(rejected.starts_with(R"({"__promise_error":true,"error":"Error: x","stack":"Error: x)")) << rejected;
  // A reason without a string form still answers as a rejection.
  EXPECT_EQ(awaited("render_Home", "Promise.reject(Object.create(null))"),
            R"({"__promise_error":true,"error":"[unprintable rejection]","stack":"No stack trace"})");
  // Only the scripted wait leaves its globals.
  EXPECT_EQ(run("globals", "delete globalThis.__current_promise_object; 0"), "0");
  awaited("render_Home", "Promise.resolve(1)");
  EXPECT_EQ(run("globals", "typeof globalThis.__current_promise_object"), "\"undefined\"");
  awaited("render_TestHome", "Promise.resolve(1)");
  EXPECT_EQ(run("globals", "typeof globalThis.__current_promise_object"), "\"object\"");
}

TEST_F(HostScripts, LateSettlementDoesNotLeakIntoALaterWait) {
  ::setenv("KELP_PROMISE_RESOLUTION_TIMEOUT_MS", "200", 1);
  // The first wait gives up; its promise settles during the second wait.
  const std::string first = run("promise_test_first", "new Promise((r) => { globalThis.resolveFirst = r; })");
  EXPECT_TRUE(first.find("__timeout_error") != std::string::npos) << first;
  // The old promise settles at 1050 ms, past the 1000 ms run and ahead of the new promise at 1400
  // ms, so a result slot shared by both waits would show 'first' here.
  const std::string second = run("promise_test_second",
                                 "setTimeout(() => resolveFirst('first'), 1050);"
                                 "new Promise((r) => setTimeout(() => r('second'), 1400))");
  ::unsetenv("KELP_PROMISE_RESOLUTION_TIMEOUT_MS");
  // Just the absence of the old value is required; whether the second wait ends with its own value
  // or with a timeout does not matter.
  EXPECT_EQ(second.find("first"), std::string::npos) << second;
}

TEST_F(HostScripts, ExecuteFunctionRoundTripsEveryArgument) {
  // Functions go on globalThis because the generated call looks them up by bare name in a later
  // script.
  ASSERT_EQ(run("define", "globalThis.echo = (...a) => a; globalThis.sum = (a, b) => a + b; 1"), "1");
  auto sum = await_on_test_thread(handle.runtime->execute_function("sum", json::Array{1, 2}));
  EXPECT_EQ(text_of(sum), "3");
  // The string carries the characters that the escaping has to handle. Equality after echo shows
  // that it survived the script literal, JSON.parse and the conversion back.
  json::Array args{json::Value("it's \"quoted\" \\ back\nline\r\xE2\x80\xA8\xE2\x80\xA9"), json::Value(1.5),
                   json::Value(nullptr)};
  auto echoed = await_on_test_thread(handle.runtime->execute_function("echo", args));
  ASSERT_TRUE(echoed) << echoed.error().display();
  EXPECT_EQ(echoed.value(), json::Value(args));
  auto missing = await_on_test_thread(handle.runtime->execute_function("nothing", {}));
  ASSERT_FALSE(missing);
  // Searched for rather than compared, since the runtime puts its own failure text around the
  // message thrown by the script.
  EXPECT_NE(missing.error().message().find("Error executing function: Function not found: nothing"),
            std::string::npos)
      << missing.error().message();
}

}  // namespace
}  // namespace kelp::runtime
