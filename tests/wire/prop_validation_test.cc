/*
 * Runs props through the validator, which replaces strings that look like functions or other
 * non-serializable values with null and logs what it replaced. The tests compare both the returned
 * props and the captured log lines, so wording, order and path format are fixed here. Captures
 * must start before the validating call and be read after it.
 */
#include "wire/prop_validation.h"

#include <gtest/gtest.h>

#include "wire/log_capture.h"

namespace kelp::wire {
namespace {

using kelp::testing::LogCapture;

// The text must be a valid JSON object, since neither the parse result nor its type is checked.
PropsMap props_of(std::string_view text) { return json::parse(text)->get_object(); }

TEST(PropValidation, TextsThatLookLikeCodeBecomeNull) {
  // "(a) => " is 7 bytes, so 92 more make 99, the longest arrow text here that is nulled; one more
  // byte makes 100 and it is kept.
  const std::string arrow_99 = "(a) => " + std::string(92, 'x');
  // The flag says whether the text is nulled. "function () {}" is 14 bytes: with 486 spaces it has
  // 500 and is nulled, with 487 it has 501 and is kept. A tag around a function text protects it,
  // but a tag around "Object [object Foo]" does not.
  const std::pair<std::string, bool> cases[] = {
      {"function () { return 1 }", true},
      {"function", false},
      {"functional (sic", false},
      {"async function f(", true},
      {"async function", false},
      {"(a) => a", true},
      {arrow_99, true},
      {arrow_99 + "x", false},
      {"x => x", false},
      {"<b>function () {}</b>", false},
      {"function &lt;() {}", false},
      {"function () {}" + std::string(487, ' '), false},
      {"function () {}" + std::string(486, ' '), true},
      {"Symbol(foo)", true},
      {"<i>Object [object Foo]</i>", true},
      {"plain text", false},
  };
  for (const auto& [text, nulled] : cases) {
    PropsMap props;
    props["v"] = text;
    // GoogleTest allows one stdout capture at a time, so lines() must end this one before the next
    // pass starts another.
    LogCapture log;
    PropsMap out = validate_rsc_props(props);
    const auto lines = log.lines();
    EXPECT_EQ(out.at("v").is_null(), nulled) << text.size() << " bytes: " << text;
    // One bad prop gives three lines: the error for the prop, the total, and the detail line.
    EXPECT_EQ(lines.size(), nulled ? 3u : 0u) << text;
  }
}

TEST(PropValidation, LogLinesAndNestedPaths) {
  LogCapture log;
  PropsMap out = validate_rsc_props(props_of(R"~({
      "onClick": "function () {}",
      "items": ["ok", "(e) => e", 3],
      "user": {"name": "Symbol(x)", "age": 4},
      "say \"hi\\": "async function (",
      "n": null})~"));
  EXPECT_EQ(json::to_string(out),
            R"~({"onClick":null,"items":["ok",null,3],"user":{"name":null,"age":4},"say \"hi\\":null,"n":null})~");

  const std::string first =
      R"~(PropValidationError { field_path: "onClick", error_type: FunctionFound, message: "Functions are not serializable in RSC props: 'onClick'" })~";
  const std::string quoted =
      R"~(PropValidationError { field_path: "say \"hi\\", error_type: FunctionFound, message: "Functions are not serializable in RSC props: 'say \"hi\\'" })~";
  const std::string items =
      R"~(PropValidationError { field_path: "items[1]", error_type: FunctionFound, message: "Functions are not serializable in RSC props: 'items[1]'" })~";
  const std::string user =
      R"~(PropValidationError { field_path: "user.name", error_type: NonSerializable, message: "Non-serializable content detected in prop 'user.name': Symbol(x)" })~";
  const std::string e = "ERROR kelp::rsc::serializer: ";
  // The top-level strings get a line when found, listing the errors gathered so far; the nested
  // ones in items and user get none, but show up in the list of the next such line. So the second
  // line already holds four errors. The closing total and details follow in the order found. Paths
  // appear raw in the plain text and escaped inside the debug form.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             e + "[RSC] Prop validation error for 'onClick': [" + first + "]",
                             e + "[RSC] Prop validation error for 'say \"hi\\': [" + first + ", " + items + ", " +
                                 user + ", " + quoted + "]",
                             e + "[RSC] Props validation completed with 4 errors",
                             e + "[RSC] Validation error: onClick - Functions are not serializable in RSC props: "
                                 "'onClick'",
                             e + "[RSC] Validation error: items[1] - Functions are not serializable in RSC props: "
                                 "'items[1]'",
                             e + "[RSC] Validation error: user.name - Non-serializable content detected in prop "
                                 "'user.name': Symbol(x)",
                             e + "[RSC] Validation error: say \"hi\\ - Functions are not serializable in RSC "
                                 "props: 'say \"hi\\'",
                         }));
}

TEST(PropValidation, DebugFormEscapesControlCharacters) {
  std::vector<PropValidationError> errors{{"a\nb", ValidationErrorType::NonSerializable, "t\x01\tx"}};
  EXPECT_EQ(debug_form(errors),
            R"~([PropValidationError { field_path: "a\nb", error_type: NonSerializable, message: "t\u{1}\tx" }])~");
  EXPECT_EQ(debug_form({}), "[]");
}

TEST(PropValidation, EmptyPropsLogNothing) {
  LogCapture log;
  EXPECT_TRUE(validate_rsc_props(PropsMap{}).empty());
  // Without errors there is not even a line with the total.
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace kelp::wire
