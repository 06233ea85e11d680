/*
 * These tests feed JSON bodies to the request readers and compare either the decoded record or the
 * refusal they return. A refusal is an HTTP response, so refusal_of flattens each result into a
 * status and a text that the case tables can compare. Malformed JSON is expected to give 400, and
 * well-formed JSON of the wrong shape 422, each with its own text prefix. The tables also fix the
 * two accepted shapes, an object with named members and an array with the members in order.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/http/request_body.h"

namespace kelp::http {
namespace {

// Upper and lower case count as equal and parameters are allowed, but a parameter without "="
// spoils the whole value. A "+json" suffix is accepted under "application", while "text/json" is
// not.
TEST(RequestBody, JsonMediaTypes) {
  struct Case {
    const char* value;
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/vnd.x+json; charset=utf-8", true},
      {"application/problem+JSON", true},
      {"application/jsonx", false},
      {"application/x-json-stream", false},
      {"text/json", false},
      {"text/plain", false},
      {"application/json; charset", false},
      {"application/json\x01", false},
      {"application", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_json_media_type(c.value), c.json) << c.value;
}

struct Refusal {
  int status;
  std::string text;
};

// Works for any record type, since it reads nothing but the error side. The text is copied out, so
// the result may be a temporary that dies at the end of the caller's expression.
template <class Record>
Refusal refusal_of(const Result<Record, Response>& r) {
  // Status 0 is no HTTP status, so it can stand for "accepted" in the tables.
  if (r) return {0, ""};
  return {static_cast<int>(r.error().result_int()), r.error().body()};
}

// The tables pair this prefix with 400 and kData with 422.
const std::string kSyntax = "Failed to parse the request body as JSON: ";
const std::string kData = "Failed to deserialize the JSON body into the target type: ";

TEST(RequestBody, RegisterRequestRefusals) {
  struct Case {
    std::string body;
    int status;          // 0: accepted
    std::string detail;  // the refusal text starts with it
  };
  // Positions count from 1. In the 23-character body with just component_code, column 22 is the
  // closing quote of "b"; in the body with the integer, column 18 is the digit 5. Text after a
  // complete object is ignored, yet a third array element is a syntax refusal, because the array
  // should have closed after two.
  const Case cases[] = {
      {R"({"component_id": "a", "component_code": "b", "extra": {"x": [1, 2]}})", 0, ""},
      {R"(["a", "b"])", 0, ""},
      {R"({"component_id": "a", "component_code": "b"} trailing {)", 0, ""},
      {"", 400, kSyntax},
      {R"({"component_id": "a", )", 400, kSyntax},
      {R"({"component_id": "a",})", 400, kSyntax},
      {R"({"component_id": "a\q"})", 400, kSyntax},
      {R"({"component_id": "a", "component_id": "b", "component_code": "c"})", 422,
       kData + "duplicate field `component_id` at line 1 column "},
      {R"({"component_code": "b"})", 422, kData + "missing field `component_id` at line 1 column 22"},
      {"{\"component_id\": \"a\",\n \"component_code\": null}", 422,
       kData + "component_code: invalid type: null, expected a string at line 2 column "},
      {R"({"component_id": 5, "component_code": "b"})", 422,
       kData + "component_id: invalid type: integer `5`, expected a string at line 1 column 18"},
      {R"({"component_id": {"a": 1}, "component_code": "b"})", 422,
       kData + "component_id: invalid type: map, expected a string"},
      {R"(["a"])", 422, kData + "invalid length 1, expected struct RegisterRequest with 2 elements"},
      {R"(["a", 2])", 422, kData + "[1]: invalid type: integer `2`, expected a string"},
      {R"(["a", "b", "c"])", 400, kSyntax + "trailing characters"},
      {R"("text")", 422, kData + "invalid type: string \"text\", expected struct RegisterRequest"},
      {"null", 422, kData + "invalid type: null, expected struct RegisterRequest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = read_register_request(c.body);
    Refusal got = refusal_of(r);
    EXPECT_EQ(got.status, c.status) << got.text;
    // An accepted body has an empty detail, which any text starts with, so for those rows the
    // status check alone decides.
    EXPECT_TRUE(got.text.starts_with(c.detail)) << got.text;
    // Several details stop before the position; this makes sure that those refusals name one too.
    if (c.status != 0) {
      EXPECT_NE(got.text.find(" at line "), std::string::npos) << got.text;
    }
  }
  auto accepted = read_register_request(R"(["a\u00e9", "b"])");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted.value().component_id, "a\xc3\xa9");
  EXPECT_EQ(accepted.value().component_code, "b");
}

TEST(RequestBody, OtherRecords) {
  // The members come in a different order from the record's checks below, so they must be matched
  // by name.
  auto client = read_register_client_request(R"({"export_name": "default", "file_path": "p", "component_id": "c"})");
  ASSERT_TRUE(client);
  EXPECT_EQ(client.value().component_id, "c");
  EXPECT_EQ(client.value().file_path, "p");
  EXPECT_EQ(client.value().export_name, "default");
  EXPECT_TRUE(refusal_of(read_register_client_request(R"(["c", "p"])"))
                  .text.starts_with(kData + "invalid length 2, expected struct RegisterClientRequest with 3 elements"));

  auto hmr = read_hmr_register_request(R"(["src/A.tsx"])");
  ASSERT_TRUE(hmr);
  EXPECT_EQ(hmr.value().file_path, "src/A.tsx");
  EXPECT_TRUE(refusal_of(read_hmr_register_request("[]"))
                  .text.starts_with(kData + "invalid length 0, expected struct HmrRegisterRequest with 1 element"));

  struct Case {
    std::string body;
    int status;
    std::string detail;
  };
  // An object may leave out props and ssr, but an array must hold all three elements, with null
  // for an absent one. The last row has a nested props value before the bad ssr, so the reader has
  // to get past it and still name the right member.
  const Case renders[] = {
      {R"({"component_id": "x"})", 0, ""},
      {R"({"component_id": "x", "props": null, "ssr": null})", 0, ""},
      {R"(["x", null, null])", 0, ""},
      {R"(["x"])", 422, kData + "invalid length 1, expected struct RenderRequest with 3 elements"},
      {R"({"component_id": "x", "ssr": "yes"})", 422,
       kData + "ssr: invalid type: string \"yes\", expected a boolean"},
      {R"({"component_id": "x", "props": {"items": [1, 2, 3, {"a": 1}]}, "ssr": 1.5})", 422,
       kData + "ssr: invalid type: floating point `1.5`, expected a boolean"},
  };
  for (const Case& c : renders) {
    SCOPED_TRACE(c.body);
    Refusal got = refusal_of(read_render_request(c.body));
    EXPECT_EQ(got.status, c.status) << got.text;
    EXPECT_TRUE(got.text.starts_with(c.detail)) << got.text;
  }
  // Null gives the same empty optional as a missing member.
  auto plain = read_render_request(R"({"component_id": "x", "props": null, "ssr": null})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain.value().props.has_value());
  EXPECT_FALSE(plain.value().ssr.has_value());
}

// 18446744073709551615 is the largest unsigned 64-bit integer and would lose digits as a double,
// so it has to stay an integer. 1e400 is too large for a double and is written back as null. The
// members stay in the order z, a, m instead of being sorted.
TEST(RequestBody, PropsKeepTheirValuesAndOrder) {
  auto r = read_render_request(
      R"({"ssr": true, "props": {"z": 1, "a": [0.1, -2, 18446744073709551615, "s\n", false, null, {}], "m": 1e400},
          "component_id": "x"})");
  ASSERT_TRUE(r) << r.error().body();
  EXPECT_EQ(r.value().component_id, "x");
  EXPECT_EQ(r.value().ssr, true);
  ASSERT_TRUE(r.value().props);
  EXPECT_EQ(json::to_string(*r.value().props),
            R"({"z":1,"a":[0.1,-2,18446744073709551615,"s\n",false,null,{}],"m":null})");
}

// The body's object is the first level; props may add 126 more.
TEST(RequestBody, NestingLimitAppliesToDecodedValues) {
  // For example, nested(2) gives "[[]]": as many levels as asked, with nothing inside.
  auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  auto accepted = read_render_request(R"({"component_id": "x", "props": )" + nested(126) + "}");
  EXPECT_TRUE(accepted);
  auto refused = read_render_request(R"({"component_id": "x", "props": )" + nested(127) + "}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().result_int(), 400u);
  const std::string text = refused.error().body();
  // Further "[0]" steps follow in the path, one for each level down, so only its start is
  // compared.
  EXPECT_TRUE(text.starts_with(kSyntax + "props[0][0]")) << text;
  EXPECT_NE(text.find(" at line 1 column "), std::string::npos) << text;

  // Values of unknown members are only skipped.
  EXPECT_TRUE(read_register_request(R"({"component_id": "a", "component_code": "b", "x": )" + nested(500) + "}"));
  // Beyond what the parser follows at all, it is a syntax refusal, not a crash.
  auto deep = read_register_request(R"({"x": )" + nested(100000) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().result_int(), 400u);
}

}  // namespace
}  // namespace kelp::http
