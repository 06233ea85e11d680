// Update rows: the reference rules, the row text and the JSON debug form.
#include <gtest/gtest.h>

#include "rsc/streaming/boundary_updates.h"
#include "rsc/streaming/promise_resolution.h"

namespace kelp::rsc::streaming {
namespace {

// A known row wins over whatever the id says: "$L7" with row 3 gives "$L3". Without a row, an id
// of digits gets the prefix, so "12" becomes "$L12", while "$L7" and names such as "abc" stay as
// they are. The empty id also gets the prefix and ends up as a bare "$L".
TEST(BoundaryUpdates, ReferenceRules) {
  struct Case {
    const char* id;
    std::optional<std::uint32_t> row;
    const char* reference;
  };
  const Case cases[] = {
      {"boundary_1_a", 4, "$L4"}, {"$L7", 3, "$L3"},   {"12", std::nullopt, "$L12"},
      {"$L7", std::nullopt, "$L7"}, {"abc", std::nullopt, "abc"}, {"", std::nullopt, "$L"},
      {"root_boundary", std::nullopt, "root_boundary"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_reference(c.id, c.row), c.reference) << c.id;
}

TEST(BoundaryUpdates, RowText) {
  auto content = json::parse(R"(["$","b",null,{"children":"q\"\n\u00e9"}])");
  ASSERT_TRUE(content);
  auto chunk = update_chunk(BoundaryUpdate{"x", content.value(), 5}, "$L3");
  EXPECT_EQ(chunk.data, "5:[\"$\",\"$L3\",null,{\"children\":[\"$\",\"b\",null,{\"children\":\"q\\\"\\n\xC3\xA9\"}]}]\n");
  EXPECT_EQ(chunk.row_id, 5u);
  EXPECT_EQ(chunk.kind, wire::StreamChunkKind::Update);
  EXPECT_EQ(update_chunk(BoundaryUpdate{"x", nullptr, 2}, "x").data, "2:[\"$\",\"x\",null,{\"children\":null}]\n");
}

TEST(BoundaryUpdates, JsonDebugForm) {
  auto value = json::parse(R"({"a":[1,2.5,true,null],"b":{"c":"d"}})");
  ASSERT_TRUE(value);
  EXPECT_EQ(json_debug_form(value.value()),
            R"(Object {"a": Array [Number(1), Number(2.5), Bool(true), Null], "b": Object {"c": String("d")}})");
}

// A boundaryId that is not a string, here the number 7, falls back to "root". The component path,
// absent from the element, comes from the second argument.
TEST(BoundaryUpdates, PendingPromiseDefaults) {
  auto element = json::parse(R"({"id":"promise_1_a","boundaryId":7})");
  ASSERT_TRUE(element);
  auto p = pending_promise_from(element.value(), "Page");
  EXPECT_EQ(p.id, "promise_1_a");
  EXPECT_EQ(p.boundary_id, "root");
  EXPECT_EQ(p.component_path, "Page");
}

}  // namespace
}  // namespace kelp::rsc::streaming
