#include "wire/parse_rsc_tree.h"

#include <utility>
#include <vector>

#include "wire/tree_rows.h"

namespace kelp::wire {
namespace {

using Node = RscTreeNode;

std::optional<std::string> key_of(const json::Value* v) {
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

// Fills nodes in place (the tree is large and nodes are not cheap to move);
// each step returns false after recording the first error.
class TreeReader {
 public:
  bool node(Node& into, const json::Value& v) {
    if (++depth_ > kMaxTreeDepth) return fail("RSC tree too deep");
    const bool ok = read(into, v);
    --depth_;
    return ok;
  }

  std::string error;

 private:
  bool fail(const char* why) {
    error = why;
    return false;
  }

  bool read(Node& into, const json::Value& v) {
    switch (v.kind()) {
      case boost::json::kind::null:
        into.node.emplace<Node::Null>();
        return true;
      case boost::json::kind::string:
        into.node.emplace<Node::Text>(std::string(v.get_string()));
        return true;
      case boost::json::kind::array: {
        const json::Array& a = v.get_array();
        if (is_element_array(v)) return element_array(into, a);
        return convert_node_list(into.node.emplace<Node::List>().items, a);
      }
      case boost::json::kind::object: {
        const json::Object& o = v.get_object();
        if (is_element_object(v)) return element_object(into, o);
        into.node.emplace<Node::Raw>(v);
        return true;
      }
      default:
        into.node.emplace<Node::Raw>(v);
        return true;
    }
  }

  bool element_array(Node& into, const json::Array& a) {
    if (!a[1].is_string()) return fail("Invalid reference ID");
    std::string_view type = a[1].get_string();
    if (names_client_reference(type)) {
      if (!a[3].is_object()) return fail("Invalid client reference props");
      into.node.emplace<Node::ClientReference>(std::string(type), key_of(&a[2]), a[3].get_object());
      return true;
    }
    if (!a[3].is_object()) return fail("Invalid element props");
    const json::Object& source = a[3].get_object();
    auto& element = into.node.emplace<Node::Element>(std::string(type), key_of(&a[2]));
    // Children are read into nodes, never copied as JSON first.
    const json::Value* children = nullptr;
    for (const auto& member : source) {
      if (member.key() == "children") {
        children = &member.value();
        continue;
      }
      if (!element.props) element.props.emplace().reserve(source.size());
      element.props->emplace(member.key(), member.value());
    }
    return !children || convert_children(element.children.emplace(), *children);
  }

  bool element_object(Node& into, const json::Object& o) {
    const json::Value& type = o.at("type");
    if (!type.is_string()) return fail("Invalid element type");
    auto& element = into.node.emplace<Node::Element>(std::string(type.get_string()), key_of(o.if_contains("key")),
                                                      PropsMap{});
    const json::Value* props = o.if_contains("props");
    if (!props || !props->is_object()) return true;
    element.props = props->get_object();
    const json::Value* children = props->get_object().if_contains("children");
    return !children || convert_children(element.children.emplace(), *children);
  }

  // A single element child arrives as the element itself, not as a list of
  // four children; reading it as a list would hide the references inside it.
  bool convert_children(std::vector<Node>& out, const json::Value& v) {
    if (v.is_array() && !is_element_array(v)) return convert_node_list(out, v.get_array());
    return node(out.emplace_back(), v);
  }

  bool convert_node_list(std::vector<Node>& out, const json::Array& a) {
    out.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!node(out[i], a[i])) return false;
    return true;
  }

  std::size_t depth_ = 0;
};

}  // namespace

bool names_client_reference(std::string_view type) {
  return type.starts_with("$L") || type.find('#') != std::string_view::npos;
}

Result<RscTreeNode, std::string> parse_rsc_tree(const json::Value& value) {
  TreeReader reader;
  RscTreeNode root;
  if (!reader.node(root, value)) return Err(std::move(reader.error));
  return root;
}

}  // namespace kelp::wire
