// Several scripts in one crossing: each step runs as its own request would,
// the sequence stops at the first failure, and a step past its limit is
// stopped and named.
#include <gtest/gtest.h>

#include "runtime/host/host_test_support.h"
#include "runtime/host/runtime_handle.h"

namespace kelp::runtime {
namespace {

using testing::await_on_test_thread;
using namespace std::chrono_literals;

std::string text_of(const Result<json::Value, ServerError>& r) {
  return r ? json::to_string(r.value()) : "error: " + r.error().display();
}

class ScriptSequence : public testing::HostRuntimeTest {
 protected:
  SequenceOutcome run(std::vector<SequenceStep> steps, std::chrono::milliseconds limit = 5000ms) {
    return await_on_test_thread(handle.runtime->execute_script_sequence(std::move(steps), limit));
  }
  std::vector<std::string> texts(const SequenceOutcome& outcome) {
    std::vector<std::string> out;
    for (const auto& a : outcome.answers) out.push_back(text_of(a));
    return out;
  }
  std::string single(std::string code) {
    return text_of(await_on_test_thread(execute_script_with_timeout(handle, "single", std::move(code))));
  }
};

TEST_F(ScriptSequence, StepsRunAsSeparateRequestsWould) {
  auto outcome = run({
      {"first", "globalThis.seen = ['first']; setTimeout(() => seen.push('timer'), 20); 1"},
      // The first step's work settled before this one ran.
      {"second", "seen.join()"},
      // Waited for past the 1000 ms after-request run, whatever the name.
      {"awaited", "new Promise((r) => setTimeout(() => r(seen.length), 1100))", 5000},
      {"exporting", "export const a = 1;"},
      {"not_awaited", "Promise.resolve(3)"},
  });
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(texts(outcome), (std::vector<std::string>{"1", "\"first,timer\"", "2", "null", "{}"}));
  ASSERT_TRUE(outcome.generation);
  EXPECT_EQ(*outcome.generation, handle.current_generation());
}

TEST_F(ScriptSequence, TheFirstFailureOrRefusedAnswerEndsIt) {
  const auto refuse_false = [](const json::Value& v) { return !(v.is_bool() && !v.get_bool()); };
  struct Case {
    const char* name;
    std::vector<SequenceStep> steps;
    // Prefixes of every answer.
    std::vector<std::string> answers;
    const char* ran;
  };
  Case cases[] = {
      {"throw",
       {{"a", "globalThis.ran = ['a']; 1"}, {"b", "throw new Error('stop')"}, {"c", "ran.push('c')"}},
       {"1", "error: JavaScript execution error: Runtime error in script 'b': Uncaught Error: stop"},
       "1"},
      {"syntax",
       {{"a", "globalThis.ran = ['a']"}, {"b", "let x = ;"}, {"c", "ran.push('c')"}},
       {"[\"a\"]", "error: JavaScript execution error: Syntax error in script 'b': "},
       "1"},
      // A rejection is the waited promise's answer, not a failed request.
      {"rejected",
       {{"a", "globalThis.ran = ['a']"}, {"b", "Promise.reject(new Error('no'))", 1000}, {"c", "ran.push('c')"}},
       {"[\"a\"]", R"({"__promise_error":true,"error":"Error: no")", "2"},
       "2"},
      {"refused", {{"a", "globalThis.ran = ['a']; false", std::nullopt, refuse_false}, {"c", "ran.push('c')"}},
       {"false"},
       "1"},
      {"accepted", {{"a", "globalThis.ran = ['a']; true", std::nullopt, refuse_false}, {"c", "ran.push('c')"}},
       {"true", "2"},
       "2"},
  };
  for (auto& c : cases) {
    auto outcome = run(std::move(c.steps));
    EXPECT_FALSE(outcome.timed_out) << c.name;
    const auto got = texts(outcome);
    ASSERT_EQ(got.size(), c.answers.size()) << c.name << ": " << (got.empty() ? "" : got.back());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(got[i].starts_with(c.answers[i])) << c.name << ": " << got[i];
    EXPECT_EQ(single("ran.length"), c.ran) << c.name;
  }
}

TEST_F(ScriptSequence, AStepPastItsLimitIsStoppedAndNamed) {
  // A started instance, so the quick step is quick under slow builds too.
  single("0");
  const auto before = handle.current_generation();
  auto outcome = run({{"quick", "globalThis.after = 0; 1"}, {"spin", "for (;;) {}"}, {"after", "after = 1"}}, 300ms);
  ASSERT_TRUE(outcome.timed_out);
  EXPECT_EQ(*outcome.timed_out, 1u);
  EXPECT_TRUE(outcome.answers.empty());
  // The thread is free again, in a new instance.
  EXPECT_EQ(single("typeof globalThis.after"), "\"undefined\"");
  EXPECT_GT(handle.current_generation(), before);

  // No time at all: nothing is sent.
  outcome = run({{"never", "globalThis.sent = true"}}, 0ms);
  ASSERT_TRUE(outcome.timed_out);
  EXPECT_EQ(*outcome.timed_out, 0u);
  EXPECT_EQ(single("typeof globalThis.sent"), "\"undefined\"");
}

TEST_F(ScriptSequence, TheHandlesShorterLimitAnswersItsOwnTimeout) {
  JsRuntimeHandle limited = handle;
  limited.timeout_ms = 300;
  auto outcome = await_on_test_thread(
      execute_script_sequence_with_timeout(limited, {{"ok", "1"}, {"spin", "for (;;) {}"}}, 5000));
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(texts(outcome), std::vector<std::string>{"error: Timeout error: Script execution timed out after 300 ms"});
  EXPECT_EQ(single("'free'"), "\"free\"");
}

}  // namespace
}  // namespace kelp::runtime
