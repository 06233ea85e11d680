// Name rules, failure classification and module texts of the runtime host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "runtime/host/function_call_script.h"
#include "runtime/module_loader/server_module.h"
#include "runtime/module_loader/specifiers.h"
#include "runtime/host/script_policy.h"

namespace kelp::runtime {
namespace {

// Decides from the script's name alone whether a returned promise is waited for; the code plays no
// part.
TEST(HostPolicy, PromiseHandlingByName) {
  struct Case {
    const char* name;
    bool waits;
  };
  // Matching is case sensitive: "load_async" waits, "do_Async" does not. Capitalised words count
  // after certain prefixes, and each prefix has its own words: "render_Example" waits but
  // "extract_rsc_Test" does not, and "Suspense" without a prefix or after "verify_" does not
  // either.
  const Case cases[] = {
      {"promise_test_", true},          {"promise_test_x", true},
      {"streaming_sim_1", true},        {"<streaming_init>", true},
      {"<partial_render_7>", true},     {"<promise_resolution_3>", true},
      {"my_streaming", true},           {"load_async", true},
      {"do_Async", false},              {"render", false},
      {"render_", false},               {"render_Suspense", true},
      {"render_FetchData", true},       {"render_Example", true},
      {"render_Home", false},           {"extract_rsc_Streaming", true},
      {"extract_rsc_Test", false},      {"verify_Suspense", false},
      {"Suspense", false},              {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_promise_handling(c.name), c.waits) << c.name;
}

TEST(HostPolicy, PromiseTimeoutBaseAndFactors) {
  struct Base {
    std::optional<std::string_view> value;
    std::uint64_t ms;
  };
  // Accepted are digits with at most one leading plus. Spaces, a minus, an exponent or an empty
  // text fall back to 2000. "0" is a real value, not a fallback. The largest 64-bit number is
  // kept, and one more overflows and falls back as well.
  const Base bases[] = {
      {std::nullopt, 2000}, {"+500", 500}, {"500", 500}, {" 500", 2000}, {"5e2", 2000},
      {"-5", 2000},         {"", 2000},    {"+", 2000},  {"0", 0},       {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 2000},      {"++5", 2000}, {"5 ", 2000},
  };
  for (const auto& b : bases) EXPECT_EQ(promise_timeout_base(b.value), b.ms) << (b.value ? *b.value : "<unset>");

  // Factors do not multiply together: Suspense gives 3, Streaming and Fetch give 2 each, and a
  // name with all three takes 3 alone, 2000 * 3 = 6000 rather than 24000.
  EXPECT_EQ(promise_timeout_for("render_SuspenseStreamingFetch", 2000), 6000u);
  EXPECT_EQ(promise_timeout_for("render_Streaming", 2000), 4000u);
  EXPECT_EQ(promise_timeout_for("x_Fetch", 500), 1000u);
  // Lower-case "suspense" earns no factor, so the base is returned as it is.
  EXPECT_EQ(promise_timeout_for("render_suspense", 2000), 2000u);
  // Three times the largest value would wrap round to a smaller one; the product stays at the
  // maximum instead.
  EXPECT_EQ(promise_timeout_for("Suspense", 18446744073709551615ull), 18446744073709551615ull);

  ::setenv(kPromiseTimeoutVariable, "+100", 1);
  // The variable is read on each call: 100 * 3 = 300 while it is set, and 2000 * 3 = 6000 right
  // after it is removed.
  EXPECT_EQ(promise_timeout_ms("render_Suspense"), 300u);
  ::unsetenv(kPromiseTimeoutVariable);
  EXPECT_EQ(promise_timeout_ms("render_Suspense"), 6000u);
}

TEST(HostPolicy, PlainFailureClassification) {
  using F = PlainFailure;
  struct Case {
    const char* text;
    const char* code;
    F expected;
  };
  // Rows pin the order of the checks. "panicked" beats a syntax error in the same text. "Error:"
  // with its colon marks a runtime error, so the texts without the colon can still reach the
  // module retry. The script's code is an input too: the "require" row reads like the "process"
  // row, but its code throws and it is not retried.
  const Case cases[] = {
      {"SyntaxError: Unexpected token '}'", "x}", F::SyntaxError},
      {"SyntaxError: Unexpected end of input", "(", F::SyntaxError},
      {"SyntaxError: Invalid left-hand side in assignment", "1=2", F::SyntaxError},
      {"SyntaxError: missing ) after argument list panicked", "f(", F::Critical},
      {"thread panicked at core", "", F::Critical},
      {"Error: boom", "throw new Error('boom')", F::RuntimeError},
      {"TypeError: x is not a function", "x()", F::RuntimeError},
      {"RangeError: Maximum call stack size exceeded", "f()", F::RuntimeError},
      // "SyntaxError: " holds "Error:", so the import statement is not retried.
      {"SyntaxError: Cannot use import statement outside a module", "import x from 'y'", F::RuntimeError},
      {"Cannot use import statement outside a module", "import x from 'y'", F::RetryAsModule},
      {"Unexpected token 'export'", "export const a = 1", F::RetryAsModule},
      {"ReferenceError process is not defined", "process.env", F::RetryAsModule},
      {"ReferenceError foo is not defined", "foo", F::Failed},
      {"ReferenceError require is not defined", "throw require('x')", F::RuntimeError},
      {"module.exports is not supported Error", "typeof module", F::RetryAsModule},
      {"something odd", "", F::Failed},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_plain_failure(c.text, c.code), c.expected) << c.text;
}

// Phrases match anywhere inside a longer text and with exact case. The last two checks show that
// the module list is not the critical list: "panicked" is critical in the table above, yet is no
// module runtime text.
TEST(HostPolicy, RestartAndCriticalTexts) {
  EXPECT_TRUE(is_restart_text("x Module already evaluated y"));
  EXPECT_TRUE(is_restart_text("JS executor failed to respond (clear_caches)"));
  EXPECT_TRUE(is_restart_text("JS executor channel closed"));
  EXPECT_FALSE(is_restart_text("module already evaluated"));
  EXPECT_TRUE(is_critical_text("assertion failed"));
  EXPECT_FALSE(is_critical_text("Assertion failed"));
  EXPECT_TRUE(is_module_runtime_text("assertion"));
  EXPECT_FALSE(is_module_runtime_text("panicked"));
}

TEST(HostModuleTexts, InternalSpecifier) {
  // Slashes become underscores and ".js" is taken out before one is added at the end. So "a/b.js"
  // and "a_b" share a specifier, and callers must not count on distinct names staying distinct.
  EXPECT_EQ(internal_module_specifier("a/b.js", kInternalPrefix), "file:///kelp_internal/a_b.js");
  EXPECT_EQ(internal_module_specifier("a_b", kInternalPrefix), "file:///kelp_internal/a_b.js");
  EXPECT_EQ(internal_module_specifier("a/b.js", kStreamingPrefix), "file:///kelp_internal_streaming/a_b.js");
  // Each ".js" is removed, not just the last: "x.json.js" leaves "x" and "on", which gives
  // "xon.js".
  EXPECT_EQ(internal_module_specifier("x.json.js", kInternalPrefix), "file:///kelp_internal/xon.js");
  EXPECT_EQ(internal_module_specifier("", kInternalPrefix), "file:///kelp_internal/.js");
}

TEST(HostModuleTexts, WrapServerModule) {
  // Directives commented out, marker prefixed, default-export appendix.
  const std::string plain = wrap_server_module("'use server';\nfunction Card() {}\n", "pages/Card.js");
  // Just the quoted directive is replaced, so its semicolon stays behind at the end of the comment
  // line.
  EXPECT_TRUE(plain.starts_with("\"use module\";\n\n// 'use server' directive removed;\nfunction Card() {}\n"));
  // The component name comes from the file name, "Card" out of "pages/Card.js". The typeof guard
  // gives null where a plain reference to an undeclared name would throw.
  EXPECT_NE(plain.find("const Card_exports = { default: typeof Card !== \"undefined\" ? Card : null };"),
            std::string::npos);
  EXPECT_NE(plain.find("export default Card_exports.default;"), std::string::npos);
  // The global key is the full path as passed in, not the short component name.
  EXPECT_NE(plain.find("globalThis[\"pages/Card.js\"] = value;"), std::string::npos);
  EXPECT_NE(plain.find("console.error(\"Failed to register module:\", error);"), std::string::npos);

  // Already marked (single quotes), exporting: method appendix only.
  const std::string exporting = wrap_server_module("'use module';\n\"use server\"\nexport default 1;", "x");
  EXPECT_TRUE(exporting.starts_with("'use module';\n// \"use server\" directive removed\nexport default 1;\n\n"
                                    "export function __kelp_register() {"));
  // With a default export present, the registration function reads it from the namespace through
  // this, so no exports object is needed.
  EXPECT_NE(exporting.find("globalThis[\"x\"] = this.default;"), std::string::npos);

  // Exporting with its own registration function: nothing appended.
  const std::string own = "\"use module\";\nexport default 1;\nexport function __kelp_register() { return true; }";
  // Equality with the input means that wrapping a finished module again is harmless.
  EXPECT_EQ(wrap_server_module(own, "x"), own);

  // A name that is no identifier never becomes code.
  const std::string odd = wrap_server_module("1;", "a\";alert(1)//.js");
  // The quote in the name is escaped, so the name stays inside the string literal instead of
  // ending it.
  EXPECT_NE(odd.find("globalThis[\"a\\\";alert(1)//.js\"] = value;"), std::string::npos);
  // With no usable identifier there is no variable to look up, so a fixed name holding null takes
  // its place.
  EXPECT_NE(odd.find("const __kelp_module_exports = { default: null };"), std::string::npos);
}

TEST(HostFunctionCall, ScriptTemplateAndEscaping) {
  EXPECT_EQ(function_call_script_name("sum"), "exec_func_sum.js");
  json::Array args{1, 2};
  const std::string script = function_call_script("sum", args);
  // Compared character by character, indentation included. Arguments travel as JSON in a
  // single-quoted literal and are parsed in the script, and the not-found error is thrown inside
  // the try, so it gets the same prefix as a failure in the function itself.
  const std::string expected =
      "\n"
      "                (function() {\n"
      "                    try {\n"
      "                        const args = JSON.parse('[1,2]');\n"
      "\n"
      "                        if (typeof sum !== 'function') {\n"
      "                            throw new Error(\"Function not found: sum\");\n"
      "                        }\n"
      "\n"
      "                        return sum(...args);\n"
      "                    } catch (e) {\n"
      "                        throw new Error(`Error executing function: ${e.message}`);\n"
      "                    }\n"
      "                })();\n"
      "                ";
  EXPECT_EQ(script, expected);

  // Quotes, backslash, line breaks and the separators U+2028 and U+2029 are escaped. The euro sign
  // at the end starts with the same byte, E2, as those separators but passes through, so the check
  // must cover all three bytes.
  EXPECT_EQ(escape_js_string("a'b\"c\\d\re\nf\xE2\x80\xA8g\xE2\x80\xA9h\xE2\x82\xAC"),
            "a\\'b\\\"c\\\\d\\re\\nf\\u2028g\\u2029h\xE2\x82\xAC");
}

}  // namespace
}  // namespace kelp::runtime
