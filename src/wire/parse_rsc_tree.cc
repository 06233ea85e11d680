#include "wire/parse_rsc_tree.h"

#include <utility>
#include <vector>

#include "wire/tree_reader.h"

namespace kelp::wire {
namespace {

using Node = RscTreeNode;
using Ref = const json::Value*;

std::optional<std::string> owned(std::optional<std::string_view> key) {
  if (key) return std::string(*key);
  return std::nullopt;
}

// Fills nodes in place (the tree is large and nodes are not cheap to move).
struct NodeSink {
  using Slot = Node*;
  using Slots = std::vector<Node>*;
  static Slot at(Slots slots, std::size_t i) { return &(*slots)[i]; }

  void value(Slot into, Ref v) {
    if (v->is_null()) into->node.emplace<Node::Null>();
    else if (v->is_string()) into->node.emplace<Node::Text>(std::string(v->get_string()));
    else into->node.emplace<Node::Raw>(*v);
  }

  Slots list(Slot into, std::size_t n) {
    auto& items = into->node.emplace<Node::List>().items;
    items.resize(n);
    return &items;
  }

  void reference(Slot into, std::string_view id, std::optional<std::string_view> key, Ref props) {
    into->node.emplace<Node::ClientReference>(std::string(id), owned(key), props->get_object());
  }

  // Children are read into nodes, never copied as JSON first. An element
  // array's props are kept without them; an element object's whole.
  Slots element(Slot into, Ref type, std::optional<std::string_view> key, Ref props, bool children_in_props,
                Ref children, std::size_t n) {
    auto& element = into->node.emplace<Node::Element>(std::string(type->get_string()), owned(key));
    if (children_in_props) {
      element.props.emplace();
      if (props) element.props = props->get_object();
    } else {
      const json::Object& source = props->get_object();
      for (const auto& member : source) {
        if (member.key() == "children") continue;
        if (!element.props) element.props.emplace().reserve(source.size());
        element.props->emplace(member.key(), member.value());
      }
    }
    if (!children) return nullptr;
    element.children.emplace().resize(n);
    return &*element.children;
  }
};

json::Value children_value(const std::vector<Node>& children) {
  json::Array items;
  items.reserve(children.size());
  for (const Node& child : children) items.push_back(rsc_tree_value(child));
  return items;
}

}  // namespace

bool names_client_reference(std::string_view type) {
  return type.starts_with("$L") || type.find('#') != std::string_view::npos;
}

Result<RscTreeNode, std::string> parse_rsc_tree(const json::Value& value) {
  const detail::ValueDoc doc;
  NodeSink sink;
  detail::TreeReader reader(doc, sink);
  RscTreeNode root;
  if (!reader.node(&root, &value)) return Err(std::move(reader.error));
  return root;
}

json::Value rsc_tree_value(const RscTreeNode& node) {
  if (std::holds_alternative<Node::Null>(node.node)) return nullptr;
  if (const auto* text = std::get_if<Node::Text>(&node.node)) return json::String(text->text);
  if (const auto* raw = std::get_if<Node::Raw>(&node.node)) return raw->value;
  if (const auto* list = std::get_if<Node::List>(&node.node)) return children_value(list->items);
  if (const auto* ref = std::get_if<Node::ClientReference>(&node.node)) {
    return json::Array{"$", json::String(ref->id), ref->key ? json::Value(json::String(*ref->key)) : nullptr,
                       ref->props};
  }
  // The object form keeps props in their order, a "children" prop included,
  // which the children then replace in place.
  const auto& element = std::get<Node::Element>(node.node);
  json::Object props = element.props ? *element.props : json::Object{};
  if (element.children && !element.children->empty())
    props.insert_or_assign("children", children_value(*element.children));
  return json::Object{{"$$typeof", "react.element"},
                      {"type", json::String(element.type)},
                      {"key", element.key ? json::Value(json::String(*element.key)) : nullptr},
                      {"props", std::move(props)}};
}

}  // namespace kelp::wire
