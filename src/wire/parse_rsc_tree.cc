/*
 * Turns JSON element trees into nodes and nodes back into JSON. For reading, parse_rsc_tree hands
 * a NodeSink to a TreeReader, and the sink fills slots that point straight into the tree under
 * construction. For writing, to_value and children_value call each other down the tree, passing
 * one storage pointer along. Client references come out as four-item arrays, elements as objects.
 */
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
  // Slots are raw pointers into the vector, which list and element size once before handing it
  // out; resizing it afterwards could move the nodes and leave slots dangling.
  static Slot at(Slots slots, std::size_t i) { return &(*slots)[i]; }

  // Numbers, booleans and whatever else is neither null nor a string stay as JSON in a Raw node.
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
    // Here props are set even when none were passed, giving an empty object; in the other branch
    // `props` must not be null, as it is dereferenced unchecked.
    if (children_in_props) {
      element.props.emplace();
      if (props) element.props = props->get_object();
    } else {
      const json::Object& source = props->get_object();
      for (const auto& member : source) {
        if (member.key() == "children") continue;
        // Created at the first member kept, so {"children": "x"} leaves props unset instead of
        // empty.
        if (!element.props) element.props.emplace().reserve(source.size());
        element.props->emplace(member.key(), member.value());
      }
    }
    // Null means the element has no children at all; a given but empty list instead yields a
    // pointer to an empty vector.
    if (!children) return nullptr;
    element.children.emplace().resize(n);
    return &*element.children;
  }
};

json::Value to_value(const Node& node, const boost::json::storage_ptr& sp);

json::Value children_value(const std::vector<Node>& children, const boost::json::storage_ptr& sp) {
  json::Array items(sp);
  items.reserve(children.size());
  for (const Node& child : children) items.push_back(to_value(child, sp));
  return items;
}

json::Value key_value(const std::optional<std::string>& key, const boost::json::storage_ptr& sp) {
  if (key) return json::Value(json::String(*key, sp), sp);
  return json::Value(nullptr, sp);
}

// Each value is built in `sp`, because Boost.JSON moves between containers cheaply only when they
// share storage and copies otherwise.
json::Value to_value(const Node& node, const boost::json::storage_ptr& sp) {
  if (std::holds_alternative<Node::Null>(node.node)) return json::Value(nullptr, sp);
  if (const auto* text = std::get_if<Node::Text>(&node.node)) return json::Value(json::String(text->text, sp), sp);
  if (const auto* raw = std::get_if<Node::Raw>(&node.node)) return json::Value(raw->value, sp);
  if (const auto* list = std::get_if<Node::List>(&node.node)) return children_value(list->items, sp);
  if (const auto* ref = std::get_if<Node::ClientReference>(&node.node)) {
    json::Array a(sp);
    a.reserve(4);
    a.emplace_back("$");
    a.emplace_back(json::String(ref->id, sp));
    a.push_back(key_value(ref->key, sp));
    a.emplace_back(json::Object(ref->props, sp));
    return a;
  }
  // The object form keeps props in their order, a "children" prop included,
  // which the children then replace in place.
  const auto& element = std::get<Node::Element>(node.node);
  json::Object props = element.props ? json::Object(*element.props, sp) : json::Object(sp);
  // An empty child list leaves the props untouched, so a "children": [] already among them
  // survives.
  if (element.children && !element.children->empty())
    props.insert_or_assign("children", children_value(*element.children, sp));
  json::Object o(sp);
  o.reserve(4);
  o.emplace("$$typeof", "react.element");
  o.emplace("type", json::String(element.type, sp));
  o.emplace("key", key_value(element.key, sp));
  o.emplace("props", std::move(props));
  return o;
}

}  // namespace

// "$L" counts only at the start, as in "$L5", while a '#' counts anywhere.
bool names_client_reference(std::string_view type) {
  return type.starts_with("$L") || type.find('#') != std::string_view::npos;
}

Result<RscTreeNode, std::string> parse_rsc_tree(const json::Value& value) {
  const detail::ValueDoc doc;
  NodeSink sink;
  detail::TreeReader reader(doc, sink);
  RscTreeNode root;
  // On failure the partly filled root is dropped and only the reader's error is returned.
  if (!reader.node(&root, &value)) return Err(std::move(reader.error));
  return root;
}

json::Value rsc_tree_value(const RscTreeNode& node, boost::json::storage_ptr storage) {
  return to_value(node, storage);
}

}  // namespace kelp::wire
