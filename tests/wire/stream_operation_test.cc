// Reading stream operations from page JavaScript and the rows they become.
#include <gtest/gtest.h>

#include <string>

#include "wire/stream_operation.h"

namespace kelp::wire {
namespace {

// Folds the three outcomes into one string, so a table can compare them: a reading error, an
// operation that has no row such as complete, or the row text.
std::string row_or_error(std::string_view text) {
  auto op = parse_stream_operation(text);
  if (!op) return "error: " + op.error().message;
  auto row = stream_row_text(op.value());
  return row ? *row : std::string("<no row>");
}

TEST(StreamOperation, RowsAndReadingErrors) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Fields may come in any order and unknown ones are ignored; the array form gives the type first
  // and then the fields by position. Missing optional fields are filled in, async as false and the
  // others as null, but an explicit null for async_module is refused.
  const Case cases[] = {
      {R"({"type":"module","row_id":"1","module_id":"default","chunks":["main"],"name":"default"})",
       R"(1:M{"id":"default","chunks":["main"],"name":"default","async":false})"},
      {R"({"type":"module","row_id":"1","module_id":"m","chunks":[],"name":"n","async_module":true})",
       R"(1:M{"id":"m","chunks":[],"name":"n","async":true})"},
      {R"({"type":"error","row_id":"2","message":"timeout","stack":null})",
       R"(2:E{"message":"timeout","stack":null,"phase":null,"digest":null})"},
      {R"({"row_id":"1","type":"symbol","symbol_ref":"react.suspense","other":[1,2]})", R"(1:S"react.suspense")"},
      {R"({"type":"element","row_id":"","element":{"b": 1, "a": 1e2}})", R"(:J{"b":1,"a":100.0})"},
      {R"({"type":"element","row_id":"3","element":null})", "3:Jnull"},
      {R"(["symbol","5","react.suspense"])", R"(5:S"react.suspense")"},
      {R"({"type":"complete"})", "<no row>"},
      {"{\"type\":\"complete\",\"final_row_id\":\"9\"}\n", "<no row>"},
      {R"({"type":"element","row_id":"3"})", "error: missing field `element`"},
      {R"({"type":"Module"})",
       "error: unknown variant `Module`, expected one of `module`, `element`, `symbol`, `error`, `complete` at line 1 "
       "column 18"},
      {R"({"type":"symbol","row_id":1,"symbol_ref":"x"})", "error: invalid type: integer `1`, expected a string"},
      {R"(["symbol","5"])",
       "error: invalid length 1, expected struct variant RscStreamOperation::Symbol with 2 elements"},
      {R"({"type":"complete","type":"complete"})", "error: duplicate field `type` at line 1 column 38"},
      {R"({"row_id":"1"})", "error: missing field `type` at line 1 column 15"},
      {R"({"type":"module","row_id":"1","module_id":"m","chunks":[],"name":"n","async_module":null})",
       "error: invalid type: null, expected a boolean"},
  };
  // Where a position is reported, the column is one past the end of the text: {"row_id":"1"} has
  // 14 characters and the error says column 15.
  for (const auto& c : cases) EXPECT_EQ(row_or_error(c.input), c.expected) << c.input;

  // Reader errors: trailing characters, empty text, nesting past 127.
  EXPECT_TRUE(row_or_error(R"({"type":"complete"} x)").starts_with("error: "));
  EXPECT_TRUE(row_or_error("").starts_with("error: "));
  // The operation object counts as a level too, so 126 arrays inside it reach 127, which is still
  // accepted.
  std::string deep = R"({"type":"element","row_id":"1","element":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // Looks just for the limit message, so it does not depend on how the element is printed.
  EXPECT_EQ(row_or_error(deep).find("recursion limit exceeded"), std::string::npos);
  // With 127 arrays plus the object the depth is 128, one past the limit.
  deep = R"({"type":"element","row_id":"1","element":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_NE(row_or_error(deep).find("recursion limit exceeded"), std::string::npos);
}

TEST(StreamOperation, DebugForm) {
  auto sym = parse_stream_operation(R"({"type":"symbol","row_id":"1","symbol_ref":"react.suspense"})");
  ASSERT_TRUE(sym);
  // The debug form names the operation and its fields and quotes strings, unlike the row text,
  // which uses a one-letter tag such as S.
  EXPECT_EQ(debug_form(sym.value()), R"(Symbol { row_id: "1", symbol_ref: "react.suspense" })");
  auto err = parse_stream_operation(R"({"type":"error","row_id":"2","message":"m","phase":"p"})");
  ASSERT_TRUE(err);
  // Optional fields print as None when they were not given and as Some("p") when they were, and
  // the fields left out of the input still appear.
  EXPECT_EQ(debug_form(err.value()),
            R"(Error { row_id: "2", message: "m", stack: None, phase: Some("p"), digest: None })");
}

}  // namespace
}  // namespace kelp::wire
