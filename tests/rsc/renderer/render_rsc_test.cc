// Single renders through the renderer with a real runtime and components
// registered from TSX source.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "wire/made_key.h"
#include "rsc/renderer/render_rsc.h"
#include "rsc/renderer/render_scripts.h"
#include "rsc/renderer/rsc_renderer.h"
#include "runtime/host/host_test_support.h"
#include "runtime/host/runtime_handle.h"
#include "util/async_mutex.h"

namespace kelp::rsc {
namespace {

using runtime::testing::await_on_test_thread;

// Registers components from source, renders them one at a time or concurrently, and checks the
// payload, the error text and the renderer's counters. The fixture holds one runtime handle and
// one renderer built on it, and most helpers wait for a coroutine on the test thread. Starting
// again replaces both runtime and renderer, so a test that wants another limit must do that before
// it registers components or reads counters. Payload checks parse the root row or search the text,
// while failures are compared through their displayed message.
class RenderRsc : public ::testing::Test {
 protected:
  void SetUp() override { start(3000); }
  void TearDown() override {
    if (handle.runtime) handle.runtime->shutdown();
  }

  void start(std::uint64_t script_limit_ms, std::chrono::milliseconds restart_pause = std::chrono::milliseconds(0)) {
    // The first call, from SetUp, finds no runtime. A later call must shut the running one down
    // before the handle is overwritten.
    if (handle.runtime) handle.runtime->shutdown();
    runtime::ExecutorOptions options;
    options.console = console.sink();
    options.restart_pause = restart_pause;
    handle = runtime::create_js_runtime(runtime::EnvMap{}, std::move(options));
    RendererSettings settings;
    settings.script_execution_timeout_ms = script_limit_ms;
    renderer = new_rsc_renderer(handle, settings);
    // Set by hand because a renderer that is not initialized refuses every render, as
    // RefusedBeforeInitialisation shows.
    renderer->initialized = true;
  }

  // A failed ASSERT_TRUE returns from this helper only, so the calling test continues and its
  // later checks may fail too.
  void add(const std::string& id, const std::string& source) {
    auto r = await_on_test_thread(register_component(*renderer, id, source));
    ASSERT_TRUE(r) << id << ": " << r.error().display();
  }

  Result<std::string, ServerError> render(const std::string& id, std::optional<std::string> props = std::nullopt) {
    return await_on_test_thread(render_rsc(*renderer, id, std::move(props)));
  }

  // The root row's JSON (the payload's last line, after "<row>:").
  json::Value root_of(const std::string& payload) {
    // With a single row there is no newline: rfind gives npos, npos + 1 wraps to 0, and the whole
    // payload is taken.
    const std::string last = payload.substr(payload.rfind('\n') + 1);
    // Cuts at the first colon, so colons inside the JSON do no harm: 0:["$","p",null,{"a":1}] is
    // parsed from the opening bracket.
    auto parsed = json::parse(last.substr(last.find(':') + 1));
    EXPECT_TRUE(parsed) << payload;
    // After a parse failure the caller gets JSON null, and the array checks in the tests stop
    // there instead of indexing into nothing.
    return parsed ? *parsed : json::Value();
  }

  std::string payload_of(const std::string& id, std::optional<std::string> props = std::nullopt) {
    auto r = render(id, std::move(props));
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(r) << id << ": " << r.error().display();
    return r ? *r : std::string();
  }

  std::string error_of(const std::string& id) {
    auto r = render(id);
    EXPECT_FALSE(r) << id << " rendered " << (r ? *r : "");
    // An unexpected success gives an empty string, which also fails the caller's comparison with
    // the expected message.
    return r ? std::string() : r.error().display();
  }

  runtime::testing::CapturedConsole console;
  runtime::JsRuntimeHandle handle;
  std::shared_ptr<RscRenderer> renderer;
};

TEST_F(RenderRsc, PropsArriveAsDataWhateverTheyHold) {
  add("Echo", "export default function Echo({ text, n }) { return <p title={text}>{text}{n}</p>; }");
  // Quotes, a backslash, a closing script tag, a line separator and template syntax would each
  // change the meaning of a script if the props were pasted into it unescaped.
  const std::string text = "it's \"quoted\" </script><script>alert(1)</script> \\ ünï 😀 \u2028 ${x} `t`";
  json::Object props{{"text", text}, {"n", 7}};
  const json::Value root = root_of(payload_of("Echo", json::to_string(props)));
  ASSERT_TRUE(root.is_array()) << json::to_string(root);
  // An element row is an array of "$", type, key and props, so index 3 holds the props and index 2
  // the key.
  const auto& p = root.get_array()[3].get_object();
  EXPECT_EQ(p.at("title"), json::Value(text));
  // The text and the number stay two separate children, and 7 stays a number rather than being
  // joined to the text.
  EXPECT_EQ(json::to_string(p.at("children")), json::to_string(json::Array{json::Value(text), 7}));
  // Blank props are an empty object; text that is not JSON is the render's error.
  EXPECT_TRUE(render("Echo", std::string("  ")));
  EXPECT_NE(render("Echo", std::string("alert(1)")).error().display().find("RSC rendering error for component 'Echo'"),
            std::string::npos);
}

// Keys the traversal leaves to the rows are made in its own form; given
// keys stay, numbers as text (classic createElement too).
TEST_F(RenderRsc, KeylessElementsGetMadeKeysAndGivenKeysStay) {
  add("List", R"(export default function List() {
  return <ul><li key="given">a</li><li>b</li><li key={3}>c</li>{React.createElement("li", { key: 7 }, "d")}</ul>;
})");
  const json::Value root = root_of(payload_of("List"));
  ASSERT_TRUE(root.is_array()) << json::to_string(root);
  const auto& items = root.get_array()[3].get_object().at("children").get_array();
  // The ul and the second li are the only elements here written without a key.
  const std::string made[] = {json::to_string(root.get_array()[2]), json::to_string(items[1].get_array()[2])};
  for (const auto& key : made) EXPECT_TRUE(wire::testing::is_made_key(key)) << key;
  // Made keys must differ within one render, even between a parent and its child.
  EXPECT_NE(made[0], made[1]);
  EXPECT_EQ(items[0].get_array()[2], json::Value("given"));
  EXPECT_EQ(items[2].get_array()[2], json::Value("3"));
  EXPECT_EQ(items[3].get_array()[2], json::Value("7"));
}

TEST_F(RenderRsc, FragmentsSuspenseAndNestedAsyncComponentsRenderTheirContent) {
  add("Page", R"TSX(
import { Suspense } from "react";
async function Slow() {
  await new Promise((r) => setTimeout(r, 20));
  return <span>slow content</span>;
}
async function Late() {
  await new Promise((r) => setTimeout(r, 30));
  return <em>late content</em>;
}
export default function Page() {
  return (
    <>
      <h1>title</h1>
      <Suspense fallback={<p>loading</p>}><Slow /></Suspense>
      <section><Late /></section>
    </>
  );
}
)TSX");
  const std::string payload = payload_of("Page");
  EXPECT_NE(payload.find("\"title\""), std::string::npos) << payload;
  EXPECT_NE(payload.find("slow content"), std::string::npos) << payload;
  EXPECT_NE(payload.find("late content"), std::string::npos) << payload;
  // The fallback must be absent, which holds only if the tree is read after Slow has settled
  // inside its Suspense boundary.
  EXPECT_EQ(payload.find("loading"), std::string::npos) << payload;
}

// The 1300 ms timer stays below the 3000 ms script limit set by SetUp, so the script timeout
// should play no part. An extract that ran before the timer fired would not find the paragraph.
TEST_F(RenderRsc, AsyncWorkPastTheLoopCapSettlesBeforeExtract) {
  add("Patient", R"TSX(
export default async function Patient() {
  await new Promise((r) => setTimeout(r, 1300));
  return <p>patience</p>;
}
)TSX");
  EXPECT_NE(payload_of("Patient").find("patience"), std::string::npos);
}

TEST_F(RenderRsc, FailedRendersAreErrorsWithTheComponentsMessage) {
  add("Thrower", "export default function Thrower() { throw new Error('kaboom'); }");
  // The await makes this a rejection that arrives after the function has returned its promise,
  // unlike the synchronous throw above.
  add("Rejecter", "export default async function Rejecter() { await null; throw new Error('rejected here'); }");
  add("Good", "export default function Good() { return <b>fine</b>; }");
  EXPECT_EQ(error_of("Thrower"), "JavaScript execution error: RSC rendering error for component 'Thrower': kaboom");
  // A failed render leaves nothing for the next one to read, and the reverse.
  EXPECT_NE(payload_of("Good").find("fine"), std::string::npos);
  EXPECT_EQ(error_of("Rejecter"),
            "JavaScript execution error: RSC rendering error for component 'Rejecter': rejected here");
  // An unknown id is reported as a different kind of error, without the JavaScript execution
  // prefix.
  EXPECT_EQ(error_of("Missing"), "Not found: Component not found: Missing");
}

TEST_F(RenderRsc, NullAndMalformedTrees) {
  add("Nothing", "export default function Nothing() { return null; }");
  // The leading "$" marks this array as an element, but its props are the string "x" instead of an
  // object. The component itself succeeds, so the error comes from serializing and does not name
  // the component.
  add("Malformed", "export default function Malformed() { return [\"$\", \"div\", null, \"x\"]; }");
  EXPECT_EQ(root_of(payload_of("Nothing")), json::Value(nullptr));
  EXPECT_EQ(error_of("Malformed"),
            "JavaScript execution error: Failed to serialize RSC data: Failed to parse RSC tree from JSON: Invalid "
            "element props");
}

TEST_F(RenderRsc, ExtractTakesOnlyTheRecordOfTheCurrentRender) {
  add("Good", "export default function Good() { return <b>fine</b>; }");
  ASSERT_TRUE(render("Good"));
  // A new render began (its environment set a fresh nonce) but stored nothing.
  ASSERT_TRUE(await_on_test_thread(
      runtime::execute_script_with_timeout(handle, "nonce", std::string(render_preparation_statements()))));
  // Runs the extract step alone. The earlier render of Good left a record, but it belongs to the
  // previous nonce and must not be returned as the current result.
  auto answer = await_on_test_thread(runtime::execute_script_with_timeout(handle, "extract_rsc_Good.js",
                                                                          build_extract_script("Good")));
  // The script itself succeeds and reports the missing result inside its answer, so the error
  // appears only once map_rsc_result reads it.
  ASSERT_TRUE(answer) << answer.error().display();
  auto mapped = map_rsc_result(*renderer, "Good", *answer);
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().display(),
            "JavaScript execution error: RSC rendering error for component 'Good': No rendered result available. The "
            "component may have suspended.");
}

TEST_F(RenderRsc, SecondRenderReusesTheThreeCachedScripts) {
  add("Good", "export default function Good() { return <b>fine</b>; }");
  ASSERT_TRUE(render("Good"));
  // Taken after the first render, which has to fill the cache, so that the differences below
  // belong to the second render alone.
  const auto hits = renderer->stats->script_cache_hits.load();
  const auto misses = renderer->stats->script_cache_misses.load();
  ASSERT_TRUE(render("Good"));
  EXPECT_EQ(renderer->stats->script_cache_hits.load(), hits + 3);
  EXPECT_EQ(renderer->stats->script_cache_misses.load(), misses);
  EXPECT_EQ(renderer->stats->completed_renders.load(), 2u);
  EXPECT_EQ(renderer->stats->active_renders.load(), 0u);
}

TEST_F(RenderRsc, ARunawayRenderIsStoppedAndTheNextRenderSucceeds) {
  // Long enough for registration and the reload after the restart on a busy
  // machine.
  start(1500);
  // The loop never yields, so nothing but stopping the script from outside can end this render.
  add("Spinner", "export default function Spinner() { for (;;) {} }");
  add("Good", "export default function Good() { return <b>fine</b>; }");
  // The message names the render script and the limit of 1500 ms passed to start.
  EXPECT_EQ(error_of("Spinner"), "JavaScript execution error: Script 'render_Spinner.js' execution timed out after 1500ms");
  EXPECT_EQ(renderer->stats->script_timeouts.load(), 1u);
  EXPECT_NE(payload_of("Good").find("fine"), std::string::npos);
}

TEST_F(RenderRsc, ARenderBegunWhileTheRuntimeRestartsLoadsItsComponentsAgain) {
  // The restart is still under way when the next render begins, so its
  // scripts run in an instance that has none of the components yet.
  start(1000, std::chrono::milliseconds(200));
  add("Spinner", "export default function Spinner() { for (;;) {} }");
  add("Good", "export default function Good() { return <b>fine</b>; }");
  // The generation shows when the new instance is in place. It must still be unchanged after
  // Spinner fails, which proves that the 200 ms restart pause is not over when Good begins, and it
  // must have risen once Good has rendered.
  const auto before = handle.current_generation();
  EXPECT_FALSE(render("Spinner"));
  EXPECT_EQ(handle.current_generation(), before);
  EXPECT_NE(payload_of("Good").find("fine"), std::string::npos);
  EXPECT_GT(handle.current_generation(), before);
}

TEST_F(RenderRsc, RendersThatLetTheLockGoBeforeTheirRowsKeepTheirOwnProps) {
  add("Echo", "export default function Echo({ n }) { return <ul>{[1, 2, 3].map((i) => <li key={i}>{n}</li>)}</ul>; }");
  // As the render route does: the renderer's lock is let go once the
  // runtime's part is over, so rows are written while the next render runs.
  async::AsyncMutex lock;
  std::atomic<int> released{0};
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> payloads;
  boost::asio::thread_pool pool(4);
  for (int n = 0; n < 40; ++n) {
    // n is captured by value because the loop moves on while the coroutine waits. The other locals
    // are captured by reference and must outlive every coroutine.
    boost::asio::co_spawn(pool, [&, n]() -> boost::asio::awaitable<void> {
      auto guard = co_await lock.async_lock();
      // The callback runs while render_rsc is still in progress and lets the next waiting render
      // into the runtime.
      auto r = co_await render_rsc(*renderer, "Echo", "{\"n\":" + std::to_string(n) + "}", [&] {
        ++released;
        guard.unlock();
      });
      // Covers a render that ended without calling back, which would otherwise keep the lock.
      // After a callback it is a second unlock of the same guard, which the guard has to accept.
      guard.unlock();
      // Four pool threads may finish renders at once, so the vector needs its own mutex. Nothing
      // is awaited while it is held.
      std::lock_guard hold(mutex);
      payloads.emplace_back(n, r ? *r : r.error().display());
    }, boost::asio::detached);
  }
  // Waits for all spawned coroutines, after which the captured locals can be read without locking.
  pool.join();
  ASSERT_EQ(payloads.size(), 40u);
  EXPECT_EQ(released.load(), 40);
  for (const auto& [n, payload] : payloads) {
    // The closing brace keeps numbers apart: the cell for 1 does not match inside the cell for 10.
    const std::string cell = "{\"children\":" + std::to_string(n) + "}";
    std::size_t count = 0;
    for (auto at = payload.find(cell); at != std::string::npos; at = payload.find(cell, at + 1)) ++count;
    // Each payload has three list items with its own number. Fewer would mean that another
    // render's props had reached its rows.
    EXPECT_EQ(count, 3u) << n << ": " << payload;
  }
}

// Zero is a real limit and does not mean unlimited. The error names the batch script, not
// render_Good.js.
TEST_F(RenderRsc, AZeroLimitEndsEveryRenderAtTheBatch) {
  start(0);
  add("Good", "export default function Good() { return <b>fine</b>; }");
  EXPECT_EQ(error_of("Good"), "JavaScript execution error: Script 'batch_execution_2' execution timed out after 0ms");
  EXPECT_EQ(renderer->stats->script_timeouts.load(), 1u);
}

TEST_F(RenderRsc, ClientComponentsAnswerTheirPlaceholderWithoutAScript) {
  // No source is registered for Counter, so the answer can be built only from its id and props.
  register_client_component_in_renderer(*renderer, "Counter", "/src/Counter.tsx", "default");
  auto r = render("Counter", std::string(R"({"label":"<script>alert('x')</script>"})"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->starts_with("<div data-rsc-client-reference=\"Counter\" data-rsc-payload=\"")) << *r;
  EXPECT_EQ(r->find("<script>"), std::string::npos) << *r;
  EXPECT_NE(r->find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos) << *r;
  // Placeholder answers are not counted as completed renders.
  EXPECT_EQ(renderer->stats->completed_renders.load(), 0u);
}

TEST_F(RenderRsc, RefusedBeforeInitialisation) {
  renderer->initialized = false;
  // The id is not registered either, so this message shows that initialization is checked before
  // the component is looked up.
  EXPECT_EQ(error_of("Anything"), "ReactDOMServer not initialized");
  EXPECT_EQ(renderer->stats->active_renders.load(), 0u);
}

}  // namespace
}  // namespace kelp::rsc
