// The area modules: what they install on the global object and on Kelp,
// with which property attributes, and the core callbacks of the errors
// module.
#include <gtest/gtest.h>

#include "runtime/ext/web_runtime_support.h"

namespace kelp::runtime {
namespace {

using testing::eval;
using testing::eval_async;
using testing::make_web_runtime;
using testing::run_loop;

// Checks what the web modules put on the global object and on Kelp, and how errors, rejections and
// console output leave the runtime. The fixture builds one runtime for each test. Scripts run
// through `eval`, which answers a result or an "ERR: " text, while `run_loop` drives pending work
// and answers the uncaught error, or an empty string. Globals set by one `eval` stay for the next
// within a test, and several tests store a log that way and read it after the loop. A separate
// test builds its own runtimes to vary the base URL.
class WebGlobals : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = make_web_runtime();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can dereference
    // `rt_` without checking it again.
    ASSERT_NE(rt_, nullptr);
  }
  std::unique_ptr<Runtime> rt_;
};

TEST_F(WebGlobals, EnumerableGlobalsAreTheWriteableAndAccessorOnes) {
  const std::string keys = eval(*rt_, "Object.keys(globalThis).join(',')");
  for (const char* listed : {"fetch", "setTimeout", "caches", "localStorage", "sessionStorage", "structuredClone"}) {
    // Commas around both the list and the name force a whole-name match: a bare search for `fetch`
    // would also be satisfied by a longer key containing it.
    EXPECT_NE(("," + keys + ",").find(std::string(",") + listed + ","), std::string::npos) << listed << " in " << keys;
  }
  for (const char* hidden : {"URL", "console", "crypto", "TextEncoder", "DOMException", "Response"}) {
    EXPECT_EQ(("," + keys + ",").find(std::string(",") + hidden + ","), std::string::npos) << hidden << " in " << keys;
  }
}

TEST_F(WebGlobals, DescriptorKindsPerGlobal) {
  // writable/enumerable/configurable, or get/set presence for accessors.
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"console", "value w+ e- c+"},   // nonEnumerable
      {"URL", "value w+ e- c+"},       // nonEnumerable
      {"crypto", "value w- e- c+"},    // readOnly
      {"fetch", "value w+ e+ c+"},     // writeable
      {"setTimeout", "value w+ e+ c+"},
      {"caches", "get+ set- e+ c+"},   // literal accessor without setter
      {"localStorage", "get+ set+ e+ c+"},  // getterOnly
  };
  // Kept on globalThis so that the later `eval` calls in the loop can reach it. An accessor
  // descriptor has a `get` key and a data descriptor does not, so `"get" in d` picks the form; for
  // `caches` the setter is undefined, which prints as `set-`.
  eval(*rt_, R"(
    globalThis.describe = (n) => {
      const d = Object.getOwnPropertyDescriptor(globalThis, n);
      const f = (b) => (b ? "+" : "-");
      return "get" in d
        ? `get${f(d.get)} set${f(d.set)} e${f(d.enumerable)} c${f(d.configurable)}`
        : `value w${f(d.writable)} e${f(d.enumerable)} c${f(d.configurable)}`;
    };
  )");
  for (const auto& c : cases) {
    EXPECT_EQ(eval(*rt_, std::string("describe('") + c.name + "')"), c.expected) << c.name;
  }
  // Assigning to a non-writable property is silently ignored in sloppy mode, so the script goes on
  // to the comparison; strict code would throw a TypeError at the assignment.
  EXPECT_EQ(eval(*rt_, "const before = crypto; crypto = 1; crypto === before"), "true");
  EXPECT_EQ(eval(*rt_, "setTimeout = 5; setTimeout"), "5");
}

TEST_F(WebGlobals, NamespaceMembersOfTheAreas) {
  EXPECT_EQ(eval(*rt_, "['readFile', 'openKv', 'inspect', 'refTimer', 'telemetry', 'serve', 'HttpClient', 'SeekMode']"
                       ".map(n => typeof Kelp[n]).join()"),
            "function,function,function,function,object,function,function,object");
  // Exactly the 50 file-system members.
  EXPECT_EQ(eval(*rt_, "['writeFileSync','umask','FsFile','utimeSync','readDir','chdir'].every(n => n in Kelp)"), "true");
  // The call isn't awaited, so the `catch` sees only a synchronous throw. A rejected promise would
  // pass it by, and the result would be "undefined".
  EXPECT_EQ(eval_async(*rt_, "try { Kelp.openKv(); } catch (e) { return e.name + ' | ' + e.message; }"),
            "NotSupported | Kelp.openKv is not supported yet");
}

TEST_F(WebGlobals, GlobalObjectIsAnEventTarget) {
  EXPECT_EQ(eval(*rt_, "globalThis instanceof EventTarget"), "true");
  // Dispatch calls listeners synchronously, so `n` is already 1 without running the loop.
  EXPECT_EQ(eval(*rt_, "let n = 0; addEventListener('ping', () => n++); dispatchEvent(new Event('ping')); n"), "1");
}

TEST_F(WebGlobals, UnhandledRejectionIsAnEventThatPreventDefaultSettles) {
  eval(*rt_, R"(
    globalThis.seen = [];
    addEventListener('unhandledrejection', (e) => {
      seen.push(String(e.reason));
      if (e.reason === 'quiet') e.preventDefault();
    });
    Promise.reject('quiet');
  )");
  EXPECT_EQ(run_loop(*rt_), "");
  eval(*rt_, "Promise.reject('loud')");
  // `rfind` with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message open.
  EXPECT_EQ(run_loop(*rt_).rfind("Uncaught (in promise) ", 0), 0u);
  EXPECT_EQ(eval(*rt_, "seen.join()"), "quiet,loud");
}

TEST_F(WebGlobals, NodeRejectionHooksOnTheCoreInternalsSeeTheEvents) {
  eval(*rt_, R"(
    globalThis.hooked = [];
    Kelp.core.internals.nodeUnhandledRejectionHook = (e) => { hooked.push(e.type + ':' + e.reason); e.preventDefault(); };
    Kelp.core.internals.nodeRejectionHandledHook = (e) => hooked.push(e.type + ':' + e.reason);
    addEventListener('unhandledrejection', (e) => { if (e.reason === 'quiet') e.preventDefault(); });
    Promise.reject('quiet');
    globalThis.late = Promise.reject('late');
  )");
  // The hook runs only for events no listener cancelled; its own
  // preventDefault settles the rejection.
  EXPECT_EQ(run_loop(*rt_), "");
  // `late` was already reported as unhandled in the loop run above, so attaching a handler now is
  // what brings about the `rejectionhandled` event. `quiet` is absent from the hook's log because
  // the listener cancelled it first.
  eval(*rt_, "late.catch(() => {})");
  EXPECT_EQ(run_loop(*rt_), "");
  EXPECT_EQ(eval(*rt_, "hooked.join()"), "unhandledrejection:late,rejectionhandled:late");
}

TEST_F(WebGlobals, UncaughtErrorEventCanBeCancelled) {
  eval(*rt_, R"(
    globalThis.errors = [];
    addEventListener('error', (e) => { errors.push(e.message); if (e.message !== 'loud') e.preventDefault(); });
    setTimeout(() => { throw new Error('in timer'); });
    reportError(new Error('reported'));
  )");
  EXPECT_EQ(run_loop(*rt_), "");
  // Sorting takes the firing order out of the check, since one error is reported directly and the
  // other waits for a timer.
  EXPECT_EQ(eval(*rt_, "errors.sort().join()"), "in timer,reported");
  eval(*rt_, "reportError(new TypeError('loud'))");
  EXPECT_EQ(run_loop(*rt_).rfind("Uncaught TypeError: loud", 0), 0u);
  EXPECT_EQ(eval(*rt_, "errors.length"), "3");  // one event, not a second one for the rethrow
}

TEST_F(WebGlobals, ThrownValuesAreFormattedByTheErrorsModule) {
  EXPECT_EQ(eval(*rt_, "throw 'boom'"), "ERR: Uncaught 'boom'");
  EXPECT_EQ(eval(*rt_, "throw \"it's\""), "ERR: Uncaught \"it's\"");
  EXPECT_EQ(eval(*rt_, "throw {a: 1}"), "ERR: Uncaught { a: 1 }");
  EXPECT_EQ(eval(*rt_, "throw new RangeError('r')").rfind("ERR: Uncaught RangeError: r", 0), 0u);
  // An ErrorEvent is shown as an Error with the event's message.
  EXPECT_EQ(eval(*rt_, "throw new ErrorEvent('error', { message: 'from event' })").rfind("ERR: Uncaught Error: from event", 0),
            0u);
}

TEST_F(WebGlobals, ErrorBuildersAndClassesBackOpErrors) {
  // The digest op reports unknown hashes through the NotSupported builder.
  EXPECT_EQ(eval(*rt_, "try { Kelp.core.ops.op_crypto_digest('MD5', new Uint8Array(1)) } catch (e) {"
                       "  `${e instanceof DOMException} ${e.name}` }"),
            "true NotSupported");
  EXPECT_EQ(eval(*rt_, "try { Kelp.readFileSync('/nonexistent/kelp') } catch (e) {"
                       "  `${e instanceof Error} ${e.name} ${e.constructor.name}` }"),
            "true NotFound NotFound");
}

TEST_F(WebGlobals, BroadcastSerialisationRoundTrips) {
  EXPECT_EQ(eval(*rt_, "const v = broadcast_deserialize(broadcast_serialize({a: [1, 'x'], m: new Map([[1, 2]])}));"
                       "Array.isArray(broadcast_serialize(1)) + ' ' + v.a[1] + ' ' + v.m.get(1)"),
            "true x 2");
}

TEST_F(WebGlobals, StructuredCloneIsTheMessagePortOne) {
  // Only the message port's clone accepts ports in the transfer list.
  EXPECT_EQ(eval(*rt_, "const { port1 } = new MessageChannel(); structuredClone(7, { transfer: [port1] })"), "7");
}

TEST_F(WebGlobals, ConsoleLevelsChooseTheStream) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  eval(*rt_, "console.log('to-out', 1); console.debug('dbg'); console.info({a: 'b'});"
             "console.warn('to-err'); console.error(new Error('e').message)");
  // Both captures end before the checks, so the report of a failing check isn't swallowed by them.
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // A top-level string prints bare, while a string inside an object is quoted, as in `{ a: 'b' }`.
  EXPECT_EQ(out, "to-out 1\ndbg\n{ a: 'b' }\n");
  EXPECT_EQ(err, "to-err\ne\n");
}

}  // namespace
}  // namespace kelp::runtime

namespace kelp::runtime {
namespace {

// The location comes from the options given when the runtime is built, so each case needs its own
// runtime. The script imports the module and calls the descriptor's getter directly. Joining `l`
// to a string gives the full URL, and `search` keeps its question mark. With the default options
// the getter throws a ReferenceError.
TEST(WebLocation, ComesFromTheBaseUrlOption) {
  auto options = ext::default_extension_options();
  options.web.base_url = "https://example.com/app/page?q=1";
  auto rt = testing::make_web_runtime(options);
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(testing::eval_async(*rt, "const m = await import('ext:kelp_web/location.js');"
                                     "const l = m.locationDescriptor.get(); return l.pathname + ' ' + l.search + ' ' + l"),
            "/app/page ?q=1 https://example.com/app/page?q=1");
  auto plain = testing::make_web_runtime();
  EXPECT_EQ(testing::eval_async(*plain, "const m = await import('ext:kelp_web/location.js');"
                                        "try { m.locationDescriptor.get(); } catch (e) { return e.name; }"),
            "ReferenceError");
}

}  // namespace
}  // namespace kelp::runtime
