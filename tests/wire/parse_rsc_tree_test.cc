/*
 * Parses JSON into RSC tree nodes and compares them through a compact text picture, so one table
 * can cover node kinds, keys, props and children. Two mutually recursive helpers draw that
 * picture. A second test pins the nesting limit from both sides.
 */
#include "wire/parse_rsc_tree.h"

#include <gtest/gtest.h>

namespace kelp::wire {
namespace {

// Compact picture of a node: div#k{id:"x"}[T(hi)], ref:$L1#k{...}, L[..], R(1), N.
std::string describe(const RscTreeNode& n);

std::string describe_list(const std::vector<RscTreeNode>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + describe(items[i]);
  return out + "]";
}

// The alternatives are tested one by one and Element is what remains; a new alternative must get
// its own branch, or std::get throws here. Props and children that are absent print nothing, so a
// bare "div" also shows that empty props were not kept.
std::string describe(const RscTreeNode& n) {
  if (std::holds_alternative<RscTreeNode::Null>(n.node)) return "N";
  if (auto* t = std::get_if<RscTreeNode::Text>(&n.node)) return "T(" + t->text + ")";
  if (auto* r = std::get_if<RscTreeNode::Raw>(&n.node)) return "R(" + json::to_string(r->value) + ")";
  if (auto* l = std::get_if<RscTreeNode::List>(&n.node)) return "L" + describe_list(l->items);
  if (auto* c = std::get_if<RscTreeNode::ClientReference>(&n.node))
    return "ref:" + c->id + (c->key ? "#" + *c->key : "") + json::to_string(c->props);
  const auto& e = std::get<RscTreeNode::Element>(n.node);
  std::string out = e.type + (e.key ? "#" + *e.key : "");
  if (e.props) out += json::to_string(*e.props);
  if (e.children) out += describe_list(*e.children);
  return out;
}

TEST(ParseRscTree, NodeKinds) {
  // The array form needs "$" and four members, so three members fall back to a list. Keys that are
  // not strings are dropped. The array form moves children out of the props, while the object form
  // also leaves them there, hence p{"children":["a"]}[T(a)].
  const std::pair<const char*, const char*> cases[] = {
      {R"(["$","div",null,{}])", "div"},
      {R"(["$","div","k",{"children":"hi","id":"x"}])", R"(div#k{"id":"x"}[T(hi)])"},
      {R"(["$","div",1,{"children":null}])", "div[N]"},
      {R"(["$","ul",null,{"children":["a",["$","li",null,{}],[1]]}])", "ul[T(a),li,L[R(1)]]"},
      // One element child is that element, references inside it included.
      {R"(["$","div",null,{"children":["$","/a.tsx#A",null,{}]}])", "div[ref:/a.tsx#A{}]"},
      {R"(["$","$L3","k",{"children":["$","p",null,{}]}])", R"(ref:$L3#k{"children":["$","p",null,{}]})"},
      {R"(["$","$",null,{}])", "$"},
      {R"(["$","$X",null,{}])", "$X"},
      {R"(["$","div",null])", "L[T($),T(div),N]"},
      {R"(["x","div",null,{}])", "L[T(x),T(div),N,R({})]"},
      {R"({"$$typeof":1,"type":"p","props":{"children":["a"]}})", R"(p{"children":["a"]}[T(a)])"},
      {R"({"$$typeof":1,"type":"p","key":3,"props":7})", "p{}"},
      {R"({"type":"p"})", R"(R({"type":"p"}))"},
      {"true", "R(true)"},
      {"2.5", "R(2.5)"},
  };
  for (const auto& [input, expected] : cases) {
    auto node = parse_rsc_tree(*json::parse(input));
    ASSERT_TRUE(node) << input << ": " << node.error();
    EXPECT_EQ(describe(*node), expected) << input;
  }
}

TEST(ParseRscTree, DeepTreesAreRefusedNotRecursedInto) {
  json::Value deep = "leaf";
  // Built by a loop, 100000 levels deep, so the parser has to return an error well before it could
  // exhaust the stack.
  for (int i = 0; i < 100000; ++i) deep = json::Array{std::move(deep)};
  auto r = parse_rsc_tree(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "RSC tree too deep");

  json::Value fits = "leaf";
  // Starting at 1 adds kMaxTreeDepth - 1 arrays; with the leaf that makes exactly kMaxTreeDepth
  // levels, the deepest tree accepted.
  for (std::size_t i = 1; i < kMaxTreeDepth; ++i) fits = json::Array{std::move(fits)};
  EXPECT_TRUE(parse_rsc_tree(fits));
}

}  // namespace
}  // namespace kelp::wire
