// A tree written from its indexed text, or from the nodes parse_rsc_tree
// reads, reads as the same tree written from its parsed value.
#include "wire/tree_rows.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "wire/made_key.h"
#include "wire/parse_rsc_tree.h"
#include "wire/rsc_serializer.h"

namespace kelp::wire {
namespace {

std::string from_value(RscSerializer& s, std::string_view text) {
  auto r = s.serialize_rsc_tree(*json::parse(text));
  return r ? std::move(r).value() : "error: " + r.error();
}

std::optional<std::string> from_tape(RscSerializer& s, std::string_view text) {
  auto tape = json::Tape::index(text, json::kMaxDepth);
  if (!tape) return std::nullopt;
  auto references = check_rsc_tree(*tape, 0);
  if (!references) return std::nullopt;
  return RscSerializer::finish_tree_payload(s.start_tree_payload(*references), *tape, 0);
}

TEST(TreeRows, IndexedTextWritesAsTheParsedValue) {
  const char* trees[] = {
      R"(["$","table",null,{"className":"data","children":[["$","tr","r0",{"children":[["$","td",null,{"children":"item-0"}],["$","td",null,{"children":137.5}]]}]]}])",
      R"(["$","ul",null,{"id":"x","children":[]}])",
      R"(["$","p",7,{"n":1e2,"i":3,"f":0.1,"big":1e21,"t":true,"o":{"k":[null]},"s":"caf\u00e9 \"q\""}])",
      R"(["$","p","say",{"children":["one"],"\u0069d":"\"q\""}])",
      R"(["x",1,false,{"a":"\u0001"}])",
      R"({"$$typeof":1,"type":"p","key":"k","props":{"children":["a",null],"id":2}})",
      R"({"$$typeof":1,"type":"p","props":7})",
      R"(["$","div",null,{"children":[["$","/a.tsx#A","k",{"x":1}],["$","$L7",null,{"y":"\n"}],["$","/b.tsx#B",null,{}]]}])",
      R"(["$","react.suspense",null,{"fallback":"wait","children":[{},"x"]}])",
      R"(["$","react.suspense",null,{"boundaryId":"b","children":["$","p",null,{"children":"Done"}]}])",
      R"(["$","react.suspense",null,{"fallback":["$","i",null,{}],"children":[null]}])",
      R"("text")",
      "null",
  };
  RscSerializer by_value;
  RscSerializer by_tape;
  RscSerializer by_nodes;
  for (const char* tree : trees) {
    const std::string expected = from_value(by_value, tree);
    EXPECT_EQ(from_tape(by_tape, tree), expected) << tree;
    EXPECT_EQ(by_nodes.serialize_rsc_rows(*parse_rsc_tree(*json::parse(tree))), expected) << tree;
  }
  for (const RscSerializer* s : {&by_tape, &by_nodes}) {
    EXPECT_EQ(s->row_counter(), by_value.row_counter());
    EXPECT_EQ(s->emitted_modules(), by_value.emitted_modules());
  }
}

// Trees that do not pass, and element types or keys the index cannot show,
// are left to the parsed value, which reports the error.
TEST(TreeRows, IndexedTextLeavesErrorsAndEscapedNamesToTheParsedValue) {
  const char* trees[] = {
      R"(["$","div",null,"x"])",
      R"(["$",5,null,{}])",
      R"({"$$typeof":1,"type":2})",
      R"(["$","d\u0069v",null,{}])",
      R"(["$","div","k\"",{}])",
  };
  for (const char* tree : trees) {
    RscSerializer s;
    EXPECT_FALSE(from_tape(s, tree)) << tree;
    EXPECT_EQ(s.row_counter(), 0u) << tree;
  }
}

// Asked to, the writer makes the keys the traversal left as 0, in the
// traversal's own form; given keys, null keys and a prop of 0 stay.
TEST(TreeRows, KeysOfZeroAreMadeWhenAsked) {
  const std::string text =
      R"(["$","ul",0,{"children":[["$","li",0,{"children":"a"}],["$","li","given",{}],["$","/a.tsx#A",0,{}],)"
      R"(["$","li",null,{"k":0}]]}])";
  const auto value = *json::parse(text);
  const auto tape = *json::Tape::index(text, json::kMaxDepth);
  const std::string expected = R"(0:I["/a.tsx",["client1"],"A"])"
                               "\n"
                               R"(1:["$","ul",K,{"children":[["$","li",K,{"children":"a"}],["$","li","given",{}],)"
                               R"(["$","$L0",K,{}],["$","li",null,{"k":0}]]}])";
  for (bool indexed : {false, true}) {
    RscSerializer s;
    const auto references = *check_rsc_tree(tape, 0);
    auto start = s.start_tree_payload(references);
    const std::string payload = indexed ? RscSerializer::finish_tree_payload(std::move(start), tape, 0, true)
                                        : RscSerializer::finish_tree_payload(std::move(start), value, true);
    std::set<std::string> keys;
    EXPECT_EQ(testing::mask_made_keys(payload, keys), expected) << payload;
    EXPECT_EQ(keys.size(), 3u) << payload;
  }
  // Not asked, a key of 0 is no key, as before.
  RscSerializer s;
  EXPECT_EQ(from_value(s, R"(["$","p",0,{}])"), R"(0:["$","p",null,{}])");
}

// Only the start of a payload takes the serializer; payloads written at the
// same time each refer to their own import row.
TEST(TreeRows, PayloadsWrittenOutsideTheLockReferToTheirOwnRows) {
  RscSerializer s;
  std::mutex lock;
  const std::string text = R"(["$","div",null,{"children":["$","/a.tsx#A",null,{}]}])";
  const auto tree = *json::parse(text);
  std::vector<std::vector<std::string>> written(4);
  std::vector<std::thread> threads;
  for (auto& out : written) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const auto references = *RscSerializer::check_tree(tree);
        RscSerializer::TreePayloadStart start;
        {
          std::lock_guard hold(lock);
          start = s.start_tree_payload(references);
        }
        out.push_back(RscSerializer::finish_tree_payload(std::move(start), tree));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> roots;
  for (const auto& out : written) {
    for (const std::string& payload : out) {
      const std::string import_row = payload.substr(0, payload.find(':'));
      const std::string expected = import_row + ":I[\"/a.tsx\",[\"client1\"],\"A\"]\n" +
                                   std::to_string(std::stoul(import_row) + 1) +
                                   R"(:["$","div",null,{"children":["$","$L)" + import_row + R"(",null,{}]}])";
      EXPECT_EQ(payload, expected);
      roots.insert(import_row);
    }
  }
  EXPECT_EQ(roots.size(), 200u);
}

}  // namespace
}  // namespace kelp::wire
