// Streamed renders of fixture components on a real runtime: the first rows,
// update rows as promises settle, the end line, and the failure texts.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "rsc/streaming/stream_fixtures.h"
#include "rsc/streaming/stream_test_support.h"
#include "rsc/streaming/streaming_scripts.h"
#include "wire/log_capture.h"

namespace kelp::rsc::streaming {
namespace {

using testing::run_script;
using testing::run_stream;

// The tests share one runtime and the fixtures loaded into it. Globals changed by one test are
// seen by the later ones, so a test that replaces something such as React has to put it back.
class StreamingRendererTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    handle_ = new runtime::JsRuntimeHandle(runtime::create_js_runtime(runtime::EnvMap{}));
    auto fixtures = run_script(*handle_, testing::kStreamFixtures);
    ASSERT_TRUE(fixtures) << fixtures.error().display();
  }
  static void TearDownTestSuite() {
    // The runtime is shut down through the handle, so this has to come before the delete.
    handle_->runtime->shutdown();
    delete handle_;
  }
  static const runtime::JsRuntimeHandle& handle() { return *handle_; }

 private:
  static runtime::JsRuntimeHandle* handle_;
};
runtime::JsRuntimeHandle* StreamingRendererTest::handle_ = nullptr;

// Ids contain a counter and a changing suffix, so they are reduced to their prefix before rows are
// compared. For example, boundary_3_k9x becomes boundary_ID and element-12-ab becomes element-ID.
std::string masked(std::string text) {
  text = std::regex_replace(text, std::regex(R"((boundary_|promise_|element-)\d+[_-][0-9a-z]{1,9})"), "$1ID");
  return text;
}

// The shortest stream has three chunks: the module as row 1, the shell as row 2 pointing back to
// it with $L1, and the end line.
TEST_F(StreamingRendererTest, WithoutSuspenseModuleShellAndEnd) {
  auto out = run_stream(handle(), "Plain", R"({"name":"kelp"})");
  ASSERT_FALSE(out.error) << out.error->display();
  ASSERT_EQ(out.chunks.size(), 3u);
  EXPECT_EQ(out.chunks[0].data, "1:I[\"app/Plain.js\",[\"main\"],\"default\"]\n");
  EXPECT_EQ(masked(out.chunks[1].data), "2:[\"$\",\"$L1\",null,{\"children\":[\"$\",\"p\",\"element-ID\",{\"children\":[\"hello kelp\"]}]}]\n");
  EXPECT_EQ(out.chunks[2].data, "STREAM_COMPLETE\n");
  EXPECT_EQ((std::vector<std::uint32_t>{out.chunks[0].row_id, out.chunks[1].row_id}), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(out.chunks[0].kind, wire::StreamChunkKind::Module);
  EXPECT_EQ(out.chunks[1].kind, wire::StreamChunkKind::Shell);
  // The end line carries the largest 32-bit value as its row id, far away from the ids counted up
  // from 1.
  EXPECT_EQ(out.chunks[2].row_id, 4294967295u);
  EXPECT_TRUE(out.chunks[2].is_final);
  EXPECT_EQ(out.chunks[2].kind, wire::StreamChunkKind::End);

  // No props: the component gets an empty object.
  auto bare = run_stream(handle(), "Plain");
  ASSERT_FALSE(bare.error);
  EXPECT_NE(bare.chunks[1].data.find("hello world"), std::string::npos);
}

// Row numbers tie the stream together. The module is 1, the symbol 2, the boundaries 3 and 4, and
// the shell 5. Updates 6 and 7 then name their boundary's row as $L3 and $L4.
TEST_F(StreamingRendererTest, BoundariesThenOneUniqueUpdatePerPromise) {
  auto out = run_stream(handle(), "Two");
  ASSERT_FALSE(out.error) << out.error->display();
  std::vector<std::string> rows;
  for (const auto& c : out.chunks) rows.push_back(masked(c.data));
  ASSERT_EQ(rows.size(), 8u) << out.body();
  EXPECT_EQ(rows[0], "1:I[\"app/Two.js\",[\"main\"],\"default\"]\n");
  EXPECT_EQ(rows[1], "2:SSymbol.for(\"react.suspense\")\n");
  // The traversal records the converted fallback, which the safe form reads
  // as an element without type or props.
  EXPECT_EQ(rows[2], "3:[\"$\",\"react.suspense\",null,{\"fallback\":{\"type\":\"div\",\"props\":{\"children\":null},"
                     "\"key\":null,\"ref\":null},\"boundaryId\":\"boundary_ID\"}]\n");
  EXPECT_EQ(rows[3], "4:[\"$\",\"react.suspense\",null,{\"fallback\":\"later\",\"boundaryId\":\"boundary_ID\"}]\n");
  EXPECT_TRUE(rows[4].starts_with("5:[\"$\",\"$L1\",null,{\"children\":[\"$\",\"main\"")) << rows[4];
  // Update rows continue the stream's numbering, fast boundary first.
  EXPECT_EQ(rows[5], "6:[\"$\",\"$L3\",null,{\"children\":[\"$\",\"b\",\"element-ID\",{\"children\":[\"fast\"]}]}]\n");
  EXPECT_EQ(rows[6], "7:[\"$\",\"$L4\",null,{\"children\":[\"$\",\"b\",\"element-ID\",{\"children\":[\"slow\"]}]}]\n");
  EXPECT_EQ(rows[7], "STREAM_COMPLETE\n");
  // The shell is there long before the slow promise settles.
  EXPECT_GT(out.arrivals[6] - out.arrivals[4], std::chrono::milliseconds(200));
  // Fast settles after 10 ms and Slow after 400 ms, so about 390 ms lie between the two updates.
  // The 200 ms limit leaves room for a slow machine, yet rows held back and sent together would
  // miss it.
  EXPECT_GT(out.arrivals[6] - out.arrivals[5], std::chrono::milliseconds(200));
}

// Of the three boundaries the first rejects, the second resolves to null, and only the third
// yields a row. The failures are logged and the stream still reaches its end line.
TEST_F(StreamingRendererTest, FailedPromisesLogAndWriteNoRow) {
  kelp::testing::LogCapture capture;
  auto out = run_stream(handle(), "Failing");
  auto lines = capture.lines();
  ASSERT_FALSE(out.error) << out.error->display();
  std::vector<std::string> updates;
  // Module, symbol, three boundaries and the shell fill indexes 0 to 5, so updates begin at index
  // 6. The one that arrives is row 7, directly after shell row 6: the failed promises use up no
  // numbers.
  for (std::size_t i = 6; i < out.chunks.size(); ++i) updates.push_back(masked(out.chunks[i].data));
  EXPECT_EQ(updates, (std::vector<std::string>{
                         "7:[\"$\",\"$L5\",null,{\"children\":[\"$\",\"b\",\"element-ID\",{\"children\":[\"fast\"]}]}]\n",
                         "STREAM_COMPLETE\n"}));
  std::string log;
  for (const auto& l : lines) log += masked(l) + "\n";
  // The entry keeps two names apart: errorName says that the await failed, while awaitErrorName is
  // the name of the error the component threw.
  EXPECT_NE(log.find("ERROR kelp::rsc::streaming: Promise resolution failed for boundary boundary_ID: Promise await "
                     "failed: no data (Details: error=Promise await failed: no data, stack=N/A, "
                     "errorName=PromiseAwaitError, errorToString=N/A, debug_info=Object {\"success\": Bool(false), "
                     "\"boundary_id\": String(\"boundary_ID\"), \"error\": String(\"Promise await failed: no data\"), "
                     "\"errorName\": String(\"PromiseAwaitError\"), \"awaitErrorName\": String(\"Error\")"),
            std::string::npos)
      << log;
  // Resolving to null counts as a failed resolution too, so it leaves a log entry instead of an
  // empty row.
  EXPECT_NE(log.find("Promise resolved to null/undefined (Details: error=Promise resolved to null/undefined"),
            std::string::npos)
      << log;
}

// Each boundary adds two chunks, its own row and its update, to the four fixed ones: 62 boundaries
// give 128 chunks and 200 give 404.
TEST_F(StreamingRendererTest, ManyBoundariesDoNotHang) {
  for (int n : {62, 200}) {
    SCOPED_TRACE(n);
    auto out = run_stream(handle(), "Many", "{\"n\":" + std::to_string(n) + "}");
    ASSERT_FALSE(out.error) << out.error->display();
    // module, symbol, n boundaries, shell, n updates, end
    ASSERT_EQ(out.chunks.size(), static_cast<std::size_t>(2 * n + 4));
    // A set drops duplicates, so equal sizes prove that the ids of first rows, updates and the end
    // line are all different.
    std::set<std::uint32_t> ids;
    for (const auto& c : out.chunks) ids.insert(c.row_id);
    EXPECT_EQ(ids.size(), out.chunks.size()) << "row ids repeat";
    EXPECT_EQ(out.chunks.back().data, "STREAM_COMPLETE\n");
  }
}

// A component that is missing or throws outside any boundary fails the whole request: the caller
// gets an error in place of a receiver, so there are no rows to read.
TEST_F(StreamingRendererTest, FailureTexts) {
  struct Case {
    const char* id;
    const char* message;
  };
  const Case cases[] = {
      {"Missing", "Component render failed: Component Missing not found or not a function"},
      {"Throws", "Component render failed: boom"},
  };
  for (const auto& c : cases) {
    auto out = run_stream(handle(), c.id);
    ASSERT_TRUE(out.error) << c.id;
    EXPECT_EQ(out.error->display(), c.message);
  }
  // Keeps React in a global before removing it, because the runtime is shared. Taking require away
  // as well leaves no such function to load React with.
  auto bad = run_script(handle(), "globalThis.__saved = React; globalThis.React = undefined; globalThis.require = undefined; 1");
  ASSERT_TRUE(bad);
  // With React gone the minimal one is installed, and streaming goes on.
  auto minimal = run_stream(handle(), "Plain");
  EXPECT_FALSE(minimal.error);
  // Gives the real React back to the tests that run after this one in the same runtime.
  ASSERT_TRUE(run_script(handle(), "globalThis.React = __saved; 1"));
}

// The id contains both kinds of quote and a newline, and the props contain a closing script tag
// and a line separator.
TEST_F(StreamingRendererTest, OutsideTextsCannotBreakScriptsOrRows) {
  auto out = run_stream(handle(), "odd'id\n\"x", R"({"a":"</script>'\u2028"})");
  ASSERT_FALSE(out.error) << out.error->display();
  // The newline must appear as the two characters \n inside the row, since a real one would end
  // the row early. The single quote needs no escape in JSON.
  EXPECT_EQ(out.chunks[0].data, "1:I[\"app/odd'id\\n\\\"x.js\",[\"main\"],\"default\"]\n");
  EXPECT_NE(out.chunks[1].data.find("odd"), std::string::npos);
}

// The promise id is not in the table, so the script takes its not-found path and echoes both ids.
// That lets the test compare them character by character.
TEST_F(StreamingRendererTest, IdsEnterTheResolutionScriptAsLiterals) {
  const std::string promise_id = "p'1\n\"\\";
  const std::string boundary_id = "b' + globalThis.hacked + '";
  // The table may not exist yet if no stream has run before this test, so it is created on demand
  // and otherwise left as it is.
  ASSERT_TRUE(run_script(handle(), "globalThis.__suspense_promises ||= {}; 1"));
  auto answer = run_script(handle(), promise_resolution_script({promise_id}, {boundary_id}),
                           promise_resolution_name("x"));
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ(answer.value().as_object().at("promise_id").as_string(), promise_id);
  const auto& result = answer.value().as_object().at("result").as_object();
  EXPECT_EQ(result.at("errorName"), "PromiseNotFound");
  EXPECT_EQ(result.at("error").as_string(), "Promise not found: " + promise_id);
  // Had the boundary id closed its literal, the + signs would have joined in the value of a
  // global, and the echoed text would differ from the input.
  EXPECT_EQ(result.at("boundary_id").as_string(), boundary_id);
}

TEST_F(StreamingRendererTest, ReaderGoneEndsTheWaitsAtOnce) {
  kelp::testing::LogCapture capture;
  // The reader leaves after the first rows; the wait for the 3 s promise
  // ends then, not when the promise settles.
  const auto start = std::chrono::steady_clock::now();
  // The four rows are the module, the symbol, one boundary and the shell. The next one would be
  // the update, due only after 3 s.
  auto out = run_stream(handle(), "Waits", R"({"ms":3000})", 4);
  // The limit lies well below the 3 s delay, so a run that waited for the promise to settle cannot
  // pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(out.chunks.size(), 4u);
  int cancelled = 0;
  // The comparison adds 1 for each line that has the text. One boundary was pending, so exactly
  // one cancelled wait is expected.
  for (const auto& l : capture.lines()) cancelled += l.find("cancelled: its caller went away") != std::string::npos;
  EXPECT_EQ(cancelled, 1);
}

// Entries present beforehand are remembered in a set, and only keys added since then are counted.
TEST_F(StreamingRendererTest, SettledPromisesLeaveTheTable) {
  kelp::testing::LogCapture capture;
  // Promises of earlier streams may still be pending.
  ASSERT_TRUE(run_script(handle(), "globalThis.__suspense_promises ||= {}; "
                                   "globalThis.before = new Set(Object.keys(__suspense_promises)); 1"));
  // Each run registers three promises: one rejects, one gives null and one gives content. Over 20
  // runs, an entry kept after any of these outcomes would show in the count.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(run_stream(handle(), "Failing").error);
  capture.lines();
  auto left = run_script(handle(), "Object.keys(__suspense_promises).filter((k) => !before.has(k)).length");
  ASSERT_TRUE(left);
  EXPECT_EQ(json::to_string(left.value()), "0");
}

}  // namespace
}  // namespace kelp::rsc::streaming
