// Failure display texts of scripts, checked against what V8 really says:
// the runtime host classifies failures by these substrings.
#include <gtest/gtest.h>

#include "runtime/core/core_error.h"
#include "runtime/runtime_test_support.h"

namespace kelp::runtime {
namespace {

namespace ft = failure_text;
using testing::make_runtime;

// Runs failing scripts through execute_script and looks for fixed substrings in the error's
// display text. One runtime serves the whole table, so each failure must also leave it fit for the
// next script. The later tests cover a script-supplied formatter that may replace the text, and
// global state that outlives a single script.
TEST(ScriptErrors, DisplayTextsCarryTheSubstringsTheHostTestsFor) {
  struct Case {
    const char* code;
    std::vector<std::string_view> expected;
  };
  // Positions are line:column, counted from 1. For a thrown RangeError the column is 7, where
  // "new" starts after the six characters of "throw "; a thrown string carries no stack, and the
  // position is that of the throw statement, 1:1.
  const Case cases[] = {
      {"let = ;", {ft::kUncaught, ft::kSyntaxError, "Unexpected token", "test.js:1:"}},
      {"function f( {", {ft::kSyntaxError, "Unexpected end of input"}},
      {"import x from './x.js';", {ft::kSyntaxError, ft::kImportOutsideModule, "test.js:1:"}},
      {"export const a = 1;", {ft::kSyntaxError, ft::kUnexpectedExport}},
      {"missingName + 1", {"Uncaught ReferenceError: missingName is not defined", "at test.js:1:1"}},
      {"null.x", {"Uncaught TypeError: Cannot read properties of null (reading 'x')"}},
      {"undefined()", {ft::kTypeError, "is not a function"}},
      {"throw new RangeError('r')", {"Uncaught RangeError: r\n    at test.js:1:7"}},
      {"throw 'plain text'", {"Uncaught plain text\n    at test.js:1:1"}},
      {"throw {}", {"Uncaught [object Object]"}},
  };
  auto rt = make_runtime();
  for (const auto& c : cases) {
    auto r = rt->execute_script("test.js", c.code);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Exception);
    for (auto part : c.expected)
      EXPECT_NE(r.error().display().find(part), std::string::npos) << c.code << " -> " << r.error().display();
  }
  // The instance stays usable after failures.
  EXPECT_EQ(testing::eval(*rt, "6 * 7"), "42");
}

TEST(ScriptErrors, FormatExceptionCallbackDecidesTheText) {
  auto rt = make_runtime();
  // The callback returns null for anything but a string, which leaves the default text in place,
  // as the Error case below shows.
  testing::eval(*rt, R"(Kelp.core.setFormatExceptionCallback(
      (e) => typeof e === "string" ? "Uncaught \"" + e + "\"" : null))");
  auto s = rt->execute_script("a.js", "throw 'x'");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "Uncaught \"x\"");
  auto e = rt->execute_script("a.js", "throw new Error('y')");
  ASSERT_FALSE(e);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix test
  // and further stack lines may follow.
  EXPECT_EQ(e.error().display().rfind("Uncaught Error: y\n    at a.js:1:7", 0), 0u) << e.error().display();
}

TEST(ScriptErrors, CompletionValueAndGlobalsPersistAcrossScripts) {
  auto rt = make_runtime();
  EXPECT_EQ(testing::eval(*rt, "var counter = 1; counter"), "1");
  // The addition takes effect although the script's result is the typeof, so the next script reads
  // 2.
  EXPECT_EQ(testing::eval(*rt, "counter += 1; typeof Kelp.core.ops"), "object");
  EXPECT_EQ(testing::eval(*rt, "counter"), "2");
  // Object.keys lists only enumerable properties: Kelp is reachable by name, yet hidden from
  // scripts that enumerate the global object.
  EXPECT_EQ(testing::eval(*rt, "Object.keys(globalThis).includes('Kelp')"), "false");
}

}  // namespace
}  // namespace kelp::runtime
