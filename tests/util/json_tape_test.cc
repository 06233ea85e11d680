/*
 * Holds the tape index against the full JSON parser: a text the tape accepts must be written back
 * just as the parsed value is, and a text for which that cannot hold must be refused. Values are
 * reached by their position on the tape, with the root at 0.
 */
#include "util/json_tape.h"

#include <gtest/gtest.h>

#include <string>

#include "util/json.h"

namespace kelp::json {
namespace {

// The tape takes only what the parser takes, and writes it back as the
// parsed value is written.
TEST(JsonTape, WritesWhatTheParserReads) {
  const char* texts[] = {
      R"( {"a" : [1, -2, 0, 2.50, 1e2, 1E-7, 123456789012345678], "b": {"c": null}} )",
      R"(["x","say \"hi\"","\u00e9\ud83d\ude00\ud800","a\/b\n","caf\u00e9",true,false,[],{}])",
      "\"\xC3\xA9\xE2\x82\xAC\x7F\"",
      R"({"k":"v","k2":{"k":1},"\u006b3":2})",
      "17",
  };
  for (const char* text : texts) {
    auto tape = Tape::index(text, kMaxDepth);
    ASSERT_TRUE(tape) << text;
    std::string written;
    tape->append(written, 0);
    EXPECT_EQ(written, to_string(*parse(text))) << text;
  }
}

TEST(JsonTape, LeavesToTheParserWhatItCannotShowAsWritten) {
  const std::string too_deep = std::string(4, '[') + std::string(4, ']');
  const char* texts[] = {
      // Not JSON.
      "", " ", "[1,]", "{\"a\"}", "{\"a\":1,}", "[1 2]", "01", "-", "1.", "1e", "tru", "nul", "\"a",
      "\"\\x\"", "\"\\u12g4\"", "\"a\x01\"", "\"\xC0\xAF\"", "[1]x", "{1:2}", "[\"a\":1]",
      // JSON whose parsed value reads differently from its text.
      R"({"a":1,"a":2})", R"({"a":1,"\u0061":2})", "-0", "1234567890123456789", "1e400",
  };
  for (const char* text : texts) EXPECT_FALSE(Tape::index(text, kMaxDepth)) << text;
  // The limit is inclusive: four nested arrays fail at 3 and pass at 4.
  EXPECT_FALSE(Tape::index(too_deep, 3));
  EXPECT_TRUE(Tape::index(too_deep, 4));
}

TEST(JsonTape, FindsMembersItemsAndStrings) {
  const std::string text = R"({"list":[10,[20],30],"name":"a\"b","plain":"x"})";
  auto tape = Tape::index(text, kMaxDepth);
  ASSERT_TRUE(tape);
  const std::uint32_t list = tape->member(0, "list");
  ASSERT_NE(list, 0u);
  EXPECT_EQ((*tape)[list].count, 3u);
  EXPECT_EQ(tape->text(tape->item(list, 2)), "30");
  EXPECT_EQ(tape->text(list), "[10,[20],30]");
  EXPECT_EQ(tape->string(tape->member(0, "name")), "a\"b");
  EXPECT_TRUE(tape->string_is(tape->member(0, "plain"), "x"));
  // The root is no member's value, so 0 can stand for not found.
  EXPECT_EQ(tape->member(0, "missing"), 0u);
}

}  // namespace
}  // namespace kelp::json
