/*
 * Pins down how JSON values are written, which texts are accepted, how numbers are split into
 * integers and doubles, and what message and position a failure carries. Writer and parser are
 * tested apart on fixed tables, and together in the round trips, where a text or a double must
 * survive both. The two sides treat broken UTF-8 differently: the writer replaces it with U+FFFD,
 * while the parser rejects the text.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace kelp::json {
namespace {

struct WriteCase {
  Value value;
  std::string expected;
};

// Whole doubles keep a .0 so that they read back as doubles. In these cases 1e20 and 1e-6 are
// still written out in full, while 1e21 and 1e-7 switch to an exponent. NaN and the infinities
// have no JSON form and become null.
TEST(JsonWrite, Numbers) {
  const double inf = std::numeric_limits<double>::infinity();
  const WriteCase cases[] = {
      {Value(std::int64_t{0}), "0"},
      {Value(std::int64_t{-42}), "-42"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(100.0), "100.0"},
      {Value(0.0), "0.0"},
      {Value(-0.0), "-0.0"},
      {Value(0.1), "0.1"},
      {Value(-1.25), "-1.25"},
      {Value(0.1 + 0.2), "0.30000000000000004"},
      {Value(1e100), "1e100"},
      {Value(1.5e-7), "1.5e-7"},
      {Value(1e-6), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(1e20), "100000000000000000000.0"},
      {Value(1e21), "1e21"},
      {Value(123456.789), "123456.789"},
      {Value(std::numeric_limits<double>::max()), "1.7976931348623157e308"},
      {Value(std::numeric_limits<double>::denorm_min()), "5e-324"},
      {Value(std::nan("")), "null"},
      {Value(inf), "null"},
      {Value(-inf), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.value), c.expected);
}

// Quotes, backslashes and control characters below 0x20 are escaped, while 0x7f, the slash and
// valid multi-byte characters pass unchanged. Broken input gets one replacement per byte here, so
// the three bytes of an encoded surrogate give three.
TEST(JsonWrite, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\""},
      // Invalid UTF-8 (stray byte, truncated sequence, encoded surrogate) turns into U+FFFD.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(to_string(Value(in)), expected) << in;
}

TEST(JsonWrite, ContainersKeepInsertionOrder) {
  Object obj;
  obj["zeta"] = 1;
  obj["alpha"] = Array{true, nullptr, "x", 2.5};
  obj["mid"] = Object{};
  EXPECT_EQ(to_string(obj), R"({"zeta":1,"alpha":[true,null,"x",2.5],"mid":{}})");
}

TEST(JsonRoundTrip, CanonicalTextsAreReproduced) {
  const char* texts[] = {
      R"({"b":1,"a":[true,false,null,"x\n\u0001"],"c":{},"d":[]})",
      R"([-0.0,1.0,0.5,-7,18446744073709551615,1e300,2.5e-8])",
      R"("\ud83d\ude00 caf\u00e9")",
  };
  // The third text does not come back as it was: its escapes are read into characters and written
  // as raw UTF-8.
  const char* expected[] = {
      texts[0],
      texts[1],
      "\"\xF0\x9F\x98\x80 caf\xC3\xA9\"",
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto r = parse(texts[i]);
    ASSERT_TRUE(r) << texts[i] << ": " << r.error().to_string();
    EXPECT_EQ(to_string(*r), expected[i]);
  }
}

// Random bit patterns reach extreme exponents that hand-picked values would miss. The fixed seed
// makes a failure repeatable.
TEST(JsonRoundTrip, DoublesReadBackBitExact) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // NaN and the infinities are written as null, so they have no way back.
    if (!std::isfinite(d)) continue;
    const std::string text = format_double(d);
    auto r = parse(text);
    ASSERT_TRUE(r) << text;
    // Without a .0 or an exponent, a whole number would read back as an integer and fail here.
    ASSERT_TRUE(r->is_double()) << text;
    const double back = r->get_double();
    // Compares the bits because == treats 0.0 and -0.0 as equal.
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
  }
}

// A number without point or exponent becomes an int64 if it fits, then a uint64, then a double:
// 9223372036854775808 is one above the int64 range, and 18446744073709551616 is one above the
// uint64 range. Minus zero is a double because an integer would lose the sign. Overflow gives
// infinity and underflow gives zero, not an error.
TEST(JsonParse, NumberKinds) {
  const double inf = std::numeric_limits<double>::infinity();
  auto p = [](const char* text) {
    auto r = parse(text);
    EXPECT_TRUE(r) << text;
    return r ? *r : Value();
  };
  EXPECT_EQ(p("42"), Value(std::int64_t{42}));
  EXPECT_EQ(p("-9223372036854775808"), Value(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(p("9223372036854775808"), Value(std::uint64_t{9223372036854775808ull}));
  EXPECT_TRUE(p("18446744073709551616").is_double());
  EXPECT_TRUE(p("-9223372036854775809").is_double());
  EXPECT_EQ(p("1.0"), Value(1.0));
  EXPECT_EQ(p("1E2"), Value(100.0));
  const Value neg_zero = p("-0");
  ASSERT_TRUE(neg_zero.is_double());
  EXPECT_TRUE(std::signbit(neg_zero.get_double()));
  EXPECT_EQ(p("1e400"), Value(inf));
  EXPECT_EQ(p("-1.5e99999999999999999999"), Value(-inf));
  EXPECT_EQ(p("1e-400"), Value(0.0));
  // The twenty digits make up for part of the exponent, leaving about 1.2e-401, still far below
  // the smallest double of about 5e-324.
  EXPECT_EQ(p("12345678901234567890e-420"), Value(0.0));
  EXPECT_EQ(p("0.1"), Value(0.1));
}

TEST(JsonParse, StringsAndKeys) {
  auto r = parse(R"({"a":1,"b":"\u00e9\ud800x\udc00","a":3})");
  ASSERT_TRUE(r);
  // A repeated key keeps its first position and its last value.
  EXPECT_EQ(to_string(*r), "{\"a\":3,\"b\":\"\xC3\xA9\xEF\xBF\xBDx\xEF\xBF\xBD\"}");

  // The same in an object large enough to be hashed, with escaped keys
  // and values next to each other.
  std::string text = "{";
  std::string expected = "{";
  for (int i = 0; i < 30; ++i) {
    text += "\"k\\u0030" + std::to_string(i) + "\":\"v\\n" + std::to_string(i) + "\",";
    // The repeated key puts its value, true, at the place where k03 first appeared.
    expected += (i ? ",\"k0" : "\"k0") + std::to_string(i) + "\":" + (i == 3 ? "true" : "\"v\\n" + std::to_string(i) + "\"");
  }
  text += "\"k03\":true}";
  expected += "}";
  auto big = parse(text);
  ASSERT_TRUE(big);
  EXPECT_EQ(to_string(*big), expected);
}

TEST(JsonParse, DepthLimit) {
  auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(parse(nested(kMaxDepth)));
  auto r = parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "nesting too deep");
  // The position is that of the first bracket too many, counting columns from 1.
  EXPECT_EQ(r.error().column, kMaxDepth + 1);
}

struct ErrorCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

// Columns count characters, not bytes: in the trailing-characters case with a two-byte letter, x
// is the sixth byte but column 5. Input that stops early is reported one past its last character,
// an unterminated string at its opening quote, and a bad escape at its backslash.
TEST(JsonParse, ErrorsCarryPositions) {
  const ErrorCase cases[] = {
      {"", "unexpected end of input", 1, 1},
      {"   ", "unexpected end of input", 1, 4},
      {"[1,]", "expected value", 1, 4},
      {"[1 2]", "expected ',' or ']'", 1, 4},
      {"[", "unexpected end of input", 1, 2},
      {"{\"a\" 1}", "expected ':'", 1, 6},
      {"{1:2}", "expected string key", 1, 2},
      {"{\"a\":1", "unexpected end of input", 1, 7},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}'", 1, 8},
      {"[1,\n  x]", "expected value", 2, 3},
      {"\"abc", "unterminated string", 1, 1},
      {"\"a\x01\"", "control character in string", 1, 3},
      {"\"\\q\"", "invalid escape", 1, 2},
      {"\"\\u12G4\"", "invalid \\u escape", 1, 2},
      {"\"\xFF\"", "invalid UTF-8", 1, 2},
      {"01", "trailing characters", 1, 2},
      {"\"\xC3\xA9\" x", "trailing characters", 1, 5},
      {"-", "unexpected end of input", 1, 2},
      {"-a", "invalid number", 1, 2},
      {"1.e5", "invalid number", 1, 3},
      {"1e+", "unexpected end of input", 1, 4},
      {"tru", "unexpected end of input", 1, 4},
      {"nulx", "expected value", 1, 1},
      {"NaN", "expected value", 1, 1},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
  EXPECT_EQ(parse("[1,]").error().to_string(), "expected value at line 1 column 4");
}

}  // namespace
}  // namespace kelp::json
