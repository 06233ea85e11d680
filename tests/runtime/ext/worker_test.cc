// Module workers: messages both ways, errors reaching the parent, creation
// data, and termination freeing the worker's thread and isolate.
#include <gtest/gtest.h>

#include "runtime/ext/runtime/worker_host.h"
#include "runtime/ext/web_runtime_support.h"
#include "runtime/host/promise_resolution.h"

namespace kelp::runtime::testing {
namespace {

using ext::WorkerCallbackState;

// Answers each message with its own data, so a value that a test reads back has been cloned twice,
// once in each direction.
const char* kEcho = "onmessage = (e) => postMessage(e.data);\n";

// The parent runtime, the worker host's state and the module sources of one test. `parent` is
// declared last and so is destroyed first, while the fixture still holds `state` and `modules`.
struct Fixture {
  std::shared_ptr<MemoryLoader> modules = std::make_shared<MemoryLoader>();
  std::shared_ptr<WorkerCallbackState> state;
  std::unique_ptr<Runtime> parent;

  Fixture() {
    auto options = ext::default_extension_options();
    // Shared because the host extension gets the same state as the fixture: the tests set its
    // hooks here and read its counters later, even after `parent` is gone.
    state = std::make_shared<WorkerCallbackState>(ext::new_worker_callback_state(options));
    // Workers share the parent's BroadcastChannel hub.
    state->extensions = [](const WorkerCallbackState& s) {
      // The hub comes from the state passed in. Capturing the `state` pointer instead would make
      // the state own itself, and it would never be freed.
      auto worker_options = ext::default_extension_options();
      worker_options.broadcast_channel = s.broadcast_channel;
      return web_platform_extension_list(worker_options);
    };
    // Each worker gets a loader of its own, seeded with the test modules.
    state->new_loader = [modules = modules] {
      // Runs when a loader is asked for, so it sees the modules stored further down. Only the URLs
      // listed here are copied: a new worker module must be stored below and named here too, or
      // workers will not find it. `missing.js` is in neither place, which is what `bad_import.js`
      // relies on.
      auto loader = std::make_shared<MemoryLoader>();
      for (const char* url : {"file:///echo.js", "file:///boom.js", "file:///nested.js", "file:///spin.js",
                              "file:///closer.js", "file:///late_throw.js", "file:///bad_import.js",
                              "file:///facts.js", "file:///tla.js", "file:///broadcast.js"})
        if (auto code = modules->get_module_code(url)) loader->store_module_code(url, *code);
      return loader;
    };
    modules->store_module_code("file:///echo.js", kEcho);
    // The first message resolves the await, and the second goes to the handler installed after it.
    // Until the module resumes, the old handler is still in place, and a message delivered then
    // would call an already resolved `r` and be lost. The test therefore also needs the module to
    // resume between two deliveries.
    modules->store_module_code("file:///tla.js",
                               "const first = await new Promise((r) => { onmessage = (e) => r(e.data); });\n"
                               "onmessage = (e) => postMessage(first + ' then ' + e.data);\n");
    modules->store_module_code("file:///facts.js",
                               "postMessage([self === globalThis, name, location.href, navigator.userAgent,\n"
                               "             Object.prototype.toString.call(globalThis)].join('|'));\n");
    // Posts 'listening' only once its handler is set, so the parent knows when a broadcast can be
    // heard.
    modules->store_module_code("file:///broadcast.js",
                               "const ch = new BroadcastChannel('room');\n"
                               "ch.onmessage = (e) => ch.postMessage('worker got ' + e.data);\n"
                               "postMessage('listening');\n");
    modules->store_module_code("file:///boom.js", "throw new Error('boom at start');\n");
    // Fails only when a message arrives, unlike boom.js, which fails while it is being evaluated.
    modules->store_module_code("file:///late_throw.js", "onmessage = () => { throw new TypeError('bad message'); };\n");
    modules->store_module_code("file:///bad_import.js", "import './missing.js';\n");
    // Posts before it loops, because nothing after the loop can run; the parent takes the message
    // as the sign that the worker is stuck.
    modules->store_module_code("file:///spin.js", "onmessage = () => { postMessage('spinning'); for (;;) {} };\n");
    modules->store_module_code("file:///closer.js", "onmessage = (e) => { postMessage('bye ' + e.data); close(); };\n");
    // Relays one message through a worker of its own: after the first answer the inner worker is
    // terminated, so later messages get no reply.
    modules->store_module_code(
        "file:///nested.js",
        "const inner = new Worker('file:///echo.js', { type: 'module' });\n"
        "inner.onmessage = (e) => { postMessage('inner says ' + e.data); inner.terminate(); };\n"
        "onmessage = (e) => inner.postMessage(e.data);\n");
    auto list = web_platform_extension_list(options);
    list.push_back(ext::worker_host_extension(state));
    // A fatal assertion cannot be used in a constructor, so a failed build leaves `parent` null
    // and each test asserts on it before going on.
    parent = make_runtime(std::move(list));
    // The namespace module installs the global in a full runtime.
    if (parent) {
      EXPECT_EQ(eval_async(*parent, "globalThis.Worker = (await import('ext:kelp_worker_host/worker.js')).Worker;"),
                "undefined");
    }
  }

  // Both counts are read from the state, not from the runtime, so they stay valid after
  // `parent.reset()`.
  int threads() const { return state->counters->threads.load(); }
  int isolates() const { return state->counters->isolates.load(); }

  // Drives the parent's loop until `until` holds, waiting on its workers;
  // answers the failure text, or "" once `until` held.
  std::string run_parent_until(std::function<bool()> until) {
    // The outcomes fold into one string so that a failed comparison prints the reason: a loop
    // error gives its text, Idle gives "", and anything else gives "still busy". The two-minute
    // limit bounds the wait for a worker that does not end.
    auto r = run_blocking(*parent, parent->run_event_loop_for(std::chrono::minutes(2), std::move(until)));
    if (!r) return r.error().display();
    return r.value() == LoopOutcome::Idle ? "" : "still busy";
  }
};

// JSON alone cannot prove the clone: a Date turns into its ISO text and a Map into `{}`, so
// `instanceof Date` and `map.get('k')` are checked separately. The last field is 0 because listing
// `buf` for transfer detaches it in the parent.
TEST(WebWorker, EchoesMessagesBothWays) {
  Fixture f;
  ASSERT_TRUE(f.parent);
  EXPECT_EQ(eval_async(*f.parent, R"(
    const w = new Worker('file:///echo.js', { type: 'module', name: 'echo' });
    const got = [];
    const done = new Promise((resolve) => {
      w.onmessage = (e) => { got.push(e.data); if (got.length === 3) resolve(); };
    });
    const buf = new Uint8Array([1, 2, 3]).buffer;
    w.postMessage('hello');
    w.postMessage({ n: 1, list: [true, null], when: new Date(0), map: new Map([['k', 2]]) });
    w.postMessage(buf, [buf]);
    await done;
    w.terminate();
    return [got[0], JSON.stringify(got[1]), got[1].when instanceof Date, got[1].map.get('k'),
            Array.from(new Uint8Array(got[2])).join(','), buf.byteLength].join('|');
  )"),
            "hello|{\"n\":1,\"list\":[true,null],\"when\":\"1970-01-01T00:00:00.000Z\",\"map\":{}}|true|2|1,2,3|0");
}

// Platform objects cross to the worker and back as themselves; others are
// refused before they leave.
TEST(WebWorker, EchoesPlatformObjects) {
  Fixture f;
  ASSERT_TRUE(f.parent);
  // The refused Headers object throws inside `postMessage` and sends nothing, so the first reply,
  // the only one `back` takes, belongs to the array.
  EXPECT_EQ(eval_async(*f.parent, R"(
    const w = new Worker('file:///echo.js', { type: 'module' });
    const back = new Promise((resolve) => { w.onmessage = (e) => resolve(e.data); });
    let refused;
    try { w.postMessage(new Headers()); } catch (e) { refused = e.name; }
    w.postMessage([new File(['f'], 'a.txt', { type: 'text/plain' }), new DOMException('m', 'AbortError')]);
    const [file, error] = await back;
    w.terminate();
    return [refused, file instanceof File, file.name, file.type, await file.text(), error instanceof DOMException,
            error.name, error.message].join();
  )"),
            "DataCloneError,true,a.txt,text/plain,f,true,AbortError,m");
}

// Messages posted at once are not lost, and a top-level await may wait for
// the first of them.
TEST(WebWorker, MessagesReachAModuleStillEvaluating) {
  Fixture f;
  ASSERT_TRUE(f.parent);
  // The handler is set after both posts, yet no reply can slip past it: the script does not give
  // up control between creating the worker and awaiting the promise.
  EXPECT_EQ(eval_async(*f.parent, R"(
    const w = new Worker('file:///tla.js', { type: 'module' });
    w.postMessage('one');
    w.postMessage('two');
    const got = await new Promise((resolve) => { w.onmessage = (e) => resolve(e.data); });
    w.terminate();
    return got;
  )"),
            "one then two");
}

TEST(WebWorker, GlobalScopeKnowsItsNameAndLocation) {
  Fixture f;
  ASSERT_TRUE(f.parent);
  // The five fields come back joined by '|' in the order facts.js lists them. The user agent is
  // compared exactly, so a change to that string has to be made here as well.
  EXPECT_EQ(eval_async(*f.parent, R"(
    const w = new Worker('file:///facts.js', { type: 'module', name: 'facts' });
    const got = await new Promise((resolve) => { w.onmessage = (e) => resolve(e.data); });
    w.terminate();
    return got;
  )"),
            "true|facts|file:///facts.js|kelp_0.2.6|[object DedicatedWorkerGlobalScope]");
}

TEST(WebWorker, RefusesClassicWorkersAndUncloneableMessages) {
  Fixture f;
  ASSERT_TRUE(f.parent);
  // Leaving out `type` asks for a classic worker, which the constructor refuses. A function cannot
  // be cloned, so that post throws in the caller and not in the worker.
  EXPECT_EQ(eval_async(*f.parent, R"(
    const out = [];
    try { new Worker('file:///echo.js'); } catch (e) { out.push(e.name + ': ' + e.message); }
    const w = new Worker('file:///echo.js', { type: 'module' });
    try { w.postMessage(() => 1); } catch (e) { out.push(e.name); }
    w.terminate();
    return out.join('\n');
  )"),
            "NotSupportedError: Classic workers are not supported: use new Worker(url, { type: \"module\" })\n"
            "DataCloneError");
  // Read with no further loop run: the refused constructor must have left no thread, and
  // `terminate()` must already have released the one behind `w`.
  EXPECT_EQ(f.threads(), 0);
}

TEST(WebWorker, ErrorsReachTheParentAsErrorEvents) {
  struct Case {
    const char* module;
    const char* expected_prefix;
  };
  // The three cases fail at different moments: during evaluation, in a message handler, and while
  // an import is resolved.
  for (const Case& c : {Case{"file:///boom.js", "Uncaught Error: boom at start"},
                        Case{"file:///late_throw.js", "Uncaught TypeError: bad message"},
                        Case{"file:///bad_import.js", "Uncaught Error: Module not found"}}) {
    SCOPED_TRACE(c.module);
    Fixture f;
    ASSERT_TRUE(f.parent);
    // Only late_throw.js needs the 'go' message. `preventDefault()` marks the error as handled;
    // without it the error would become the parent's own uncaught error, as the next test shows.
    std::string script = std::string("const w = new Worker('") + c.module + R"(', { type: 'module' });
      w.postMessage('go');
      const e = await new Promise((resolve) => { w.onerror = (e) => { e.preventDefault(); resolve(e); }; });
      return e.constructor.name + ': ' + e.message;)";
    std::string got = eval_async(*f.parent, script);
    // Searching backwards from position 0 is a starts-with test, so the message may go on after
    // the prefix.
    EXPECT_EQ(got.rfind(std::string("ErrorEvent: ") + c.expected_prefix, 0), 0u) << got;
    // The failed worker ends; its thread and isolate go.
    EXPECT_EQ(f.run_parent_until([&] { return f.threads() == 0; }), "");
    // Checked once without waiting, so the isolate has to be counted out no later than its thread.
    EXPECT_EQ(f.isolates(), 0);
  }
}

TEST(WebWorker, AnUncancelledWorkerErrorIsUncaughtInTheParent) {
  Fixture f;
  ASSERT_TRUE(f.parent);
  EXPECT_EQ(eval(*f.parent, "globalThis.w = new Worker('file:///boom.js', { type: 'module' }); 'ok'"), "ok");
  // The condition never holds and no `onerror` is set, so the error itself is what should end this
  // run.
  std::string loop = f.run_parent_until([] { return false; });
  EXPECT_NE(loop.find("boom at start"), std::string::npos) << loop;
}

// Waiting for 'spinning' means that `terminate()` meets a handler that is in its loop or about to
// enter it. The second `terminate()` and the late post must have no effect and must not throw.
TEST(WebWorker, TerminateFreesThreadAndIsolate) {
  Fixture f;
  ASSERT_TRUE(f.parent);
  // A worker stuck in an endless loop is stopped too.
  EXPECT_EQ(eval_async(*f.parent, R"(
    const w = new Worker('file:///spin.js', { type: 'module' });
    const first = await new Promise((resolve) => { w.onmessage = (e) => resolve(e.data); w.postMessage(0); });
    w.terminate();
    w.terminate();
    w.postMessage('ignored');
    return first;
  )"),
            "spinning");
  EXPECT_EQ(f.threads(), 0);
  EXPECT_EQ(f.isolates(), 0);
}

TEST(WebWorker, CloseAndParentTeardownEndWorkers) {
  Fixture f;
  ASSERT_TRUE(f.parent);
  // The worker ends itself here and the parent never calls `terminate()`. Its last message must
  // still arrive although `close()` follows directly, and the thread count is then awaited through
  // the loop.
  EXPECT_EQ(eval_async(*f.parent, R"(
    const w = new Worker('file:///closer.js', { type: 'module' });
    const got = await new Promise((resolve) => { w.onmessage = (e) => resolve(e.data); w.postMessage('now'); });
    return got;
  )"),
            "bye now");
  EXPECT_EQ(f.run_parent_until([&] { return f.threads() == 0; }), "");
  // Workers still running when their parent goes away are ended with it.
  EXPECT_EQ(eval(*f.parent, "globalThis.a = new Worker('file:///echo.js', { type: 'module' }); 'ok'"), "ok");
  EXPECT_EQ(eval(*f.parent, "globalThis.b = new Worker('file:///nested.js', { type: 'module' }); 'ok'"), "ok");
  // No loop has run since the two scripts, so either worker may still be starting, and nested.js
  // may have a worker of its own. The counts are read straight afterwards, so the reset must wait
  // for all of them.
  f.parent.reset();
  EXPECT_EQ(f.threads(), 0);
  EXPECT_EQ(f.isolates(), 0);
}

TEST(WebWorker, NestedWorkersShareTheCapturedSettings) {
  Fixture f;
  ASSERT_TRUE(f.parent);
  // 'hi' goes from the parent to nested.js, on to echo.js, back to nested.js and out as 'inner
  // says hi'.
  EXPECT_EQ(eval_async(*f.parent, R"(
    const w = new Worker('file:///nested.js', { type: 'module' });
    const got = await new Promise((resolve) => { w.onmessage = (e) => resolve(e.data); w.postMessage('hi'); });
    w.terminate();
    return got;
  )"),
            "inner says hi");
  // nested.js posts its answer before it calls `inner.terminate()`, so the outer worker may be
  // terminated first; the counts must drop to 0 in either order.
  EXPECT_EQ(f.threads(), 0);
  EXPECT_EQ(f.isolates(), 0);
}

// Waiting for a live worker's messages does not keep the parent's loop
// busy: the host's run after a request settles instead of running out its
// limit, while a request that awaits a message still gets it.
TEST(WebWorker, ALiveWorkerDoesNotHoldTheHostsLoopRuns) {
  Fixture f;
  ASSERT_TRUE(f.parent);
  EXPECT_EQ(eval_async(*f.parent, R"(
    globalThis.w = new Worker('file:///echo.js', { type: 'module' });
    return await new Promise((resolve) => { w.onmessage = (e) => resolve(e.data); w.postMessage('up'); });
  )"),
            "up");
  // One thread is alive while the parent calls itself idle: a worker that merely exists does not
  // count as pending work.
  EXPECT_EQ(f.threads(), 1);
  EXPECT_TRUE(f.parent->idle());
  auto settled = run_blocking(*f.parent, run_until_settled(*f.parent, kEventLoopRunLimit));
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled.value(), LoopOutcome::Idle);

  // Uses the worker that the first script left in `globalThis.w` and replaces its handler, so the
  // promise can settle only through a new message from the worker.
  auto promise = f.parent->execute_script(
      "request.js", "new Promise((resolve) => { w.onmessage = (e) => resolve(e.data); w.postMessage('again'); })");
  ASSERT_TRUE(promise);
  auto answer = run_blocking(*f.parent, resolve_promise_result(*f.parent, "request", promise.value()));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer.value(), json::Value("again"));
  EXPECT_EQ(eval(*f.parent, "w.terminate(); 'ok'"), "ok");
  EXPECT_EQ(f.threads(), 0);
}

TEST(WebWorker, BroadcastChannelReachesAWorkerAndBack) {
  Fixture f;
  ASSERT_TRUE(f.parent);
  // A BroadcastChannel keeps nothing for later listeners, hence the wait for 'listening' before
  // posting. It does not hear its own posts either, so the first message on `ch` is the worker's
  // reply.
  EXPECT_EQ(eval_async(*f.parent, R"(
    const w = new Worker('file:///broadcast.js', { type: 'module' });
    await new Promise((resolve) => { w.onmessage = resolve; });
    const ch = new BroadcastChannel('room');
    const reply = new Promise((resolve) => { ch.onmessage = (e) => resolve(e.data); });
    ch.postMessage('hello');
    const got = await reply;
    ch.close();
    w.terminate();
    return got;
  )"),
            "worker got hello");
  EXPECT_EQ(f.threads(), 0);
}

// Data handed over at creation is the worker's first message.
TEST(WebWorker, CreationDataReachesTheWorker) {
  // Drives the worker from C++ through its queues, without the JavaScript `Worker` class or the
  // parent's loop.
  Fixture f;
  ASSERT_TRUE(f.parent);
  ext::SerializedMessage data;
  {
    // Creating and serializing the string needs the parent's isolate and context entered; only the
    // serialized data leaves this block.
    Runtime::Scope scope(*f.parent);
    auto value = v8::String::NewFromUtf8Literal(scope.isolate(), "handed over");
    auto s = ext::serialize_message(scope.isolate(), scope.context(), value, v8::Undefined(scope.isolate()));
    ASSERT_TRUE(s);
    data = s.value();
  }
  ext::WorkerCreationArgs args;
  args.main_module = "file:///echo.js";
  args.close_on_idle = true;
  // Copied, not moved, because `data` is compared with both replies and sent a second time.
  args.transferred = data;
  auto worker = ext::create_web_worker(*f.state, std::move(args));
  ASSERT_TRUE(worker);
  // A reference into the worker object, so it must not be used after the reset below.
  auto& link = worker.value()->link();
  auto reply = link.to_parent.wait_pop(std::chrono::seconds(30));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->kind, ext::Envelope::Kind::Message);
  // The echo is serialized anew in the worker, so equal bytes show that the string survived the
  // round trip unchanged.
  EXPECT_EQ(reply->message.data, data.data);
  // close_on_idle is not honoured: the idle worker still answers.
  link.to_worker.push(ext::Envelope{ext::Envelope::Kind::Message, data, {}});
  auto second = link.to_parent.wait_pop(std::chrono::seconds(30));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->message.data, data.data);
  // Destroying the owner ends the worker, and its thread must be gone by the time this returns.
  worker.value().reset();
  EXPECT_EQ(f.threads(), 0);

  ext::WorkerCreationArgs classic;
  classic.main_module = "file:///echo.js";
  // The module is the one that worked above, so the type alone is the cause of the refusal.
  classic.type = ext::WorkerType::Classic;
  auto refused = ext::create_web_worker(*f.state, std::move(classic));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not supported"), std::string::npos);
}

}  // namespace
}  // namespace kelp::runtime::testing
