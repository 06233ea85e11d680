/*
 * Turns parsed JSON into RscTreeNode values by recursive descent: node counts the depth, read
 * picks the form, and the element readers come back to node through children. The first error
 * travels up unchanged and ends the parse, so no partial tree is returned. parse_rsc_tree starts
 * with a fresh reader for every call, since the depth count is not restored after the limit is
 * hit.
 */
#include "rsc/wire/parse_rsc_tree.h"

#include <utility>
#include <vector>

namespace kelp::rsc {
namespace {

using Node = RscTreeNode;
using NodeResult = Result<Node, std::string>;
using ListResult = Result<std::vector<Node>, std::string>;

bool is_element_array(const json::Array& a) {
  return a.size() == 4 && a[0].is_string() && a[0].get_string() == "$";
}

// A missing, null or numeric key counts as no key.
std::optional<std::string> key_of(const json::Value* v) {
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

class TreeReader {
 public:
  NodeResult node(const json::Value& v) {
    // The root has depth 1, so a node at kMaxTreeDepth is still read and its child fails.
    if (++depth_ > kMaxTreeDepth) return Err(std::string("RSC tree too deep"));
    NodeResult out = read(v);
    --depth_;
    return out;
  }

 private:
  NodeResult read(const json::Value& v) {
    switch (v.kind()) {
      case boost::json::kind::null:
        return Node{Node::Null{}};
      case boost::json::kind::string:
        return Node{Node::Text{std::string(v.get_string())}};
      case boost::json::kind::array: {
        const json::Array& a = v.get_array();
        // Tested before the plain list, as both are arrays: ["$","p",null,{}] is an element,
        // ["$","p"] a list of two texts.
        if (is_element_array(a)) return element_array(a);
        auto items = nodes(a);
        if (!items) return Err(std::move(items).error());
        return Node{Node::List{std::move(items).value()}};
      }
      case boost::json::kind::object: {
        const json::Object& o = v.get_object();
        if (o.contains("$$typeof") && o.contains("type")) return element_object(o);
        return Node{Node::Raw{v}};
      }
      default:
        return Node{Node::Raw{v}};
    }
  }

  NodeResult element_array(const json::Array& a) {
    if (!a[1].is_string()) return Err(std::string("Invalid reference ID"));
    std::string type(a[1].get_string());
    auto key = key_of(&a[2]);
    // The children of a client reference stay unread inside its props.
    if (names_client_reference(type)) {
      if (!a[3].is_object()) return Err(std::string("Invalid client reference props"));
      return Node{Node::ClientReference{std::move(type), std::move(key), a[3].get_object()}};
    }
    if (!a[3].is_object()) return Err(std::string("Invalid element props"));
    // A copy, since children move out of the props here; props left empty afterwards count as
    // none.
    PropsMap props = a[3].get_object();
    Node::Element element{std::move(type), std::move(key), std::nullopt, std::nullopt};
    if (auto it = props.find("children"); it != props.end()) {
      auto children = this->children(it->value());
      if (!children) return Err(std::move(children).error());
      element.children = std::move(children).value();
      props.erase(it);
    }
    if (!props.empty()) element.props = std::move(props);
    return Node{std::move(element)};
  }

  NodeResult element_object(const json::Object& o) {
    const json::Value& type = o.at("type");
    if (!type.is_string()) return Err(std::string("Invalid element type"));
    // Unlike in the array form, missing props become an empty map, and props keep their children
    // member besides the parsed children.
    Node::Element element{std::string(type.get_string()), key_of(o.if_contains("key")), PropsMap{},
                          std::nullopt};
    const json::Value* props = o.if_contains("props");
    if (props && props->is_object()) {
      element.props = props->get_object();
      if (const json::Value* c = props->get_object().if_contains("children")) {
        auto children = this->children(*c);
        if (!children) return Err(std::move(children).error());
        element.children = std::move(children).value();
      }
    }
    return Node{std::move(element)};
  }

  // A single element child arrives as the element itself, not as a list of
  // four children; reading it as a list would hide the references inside it.
  ListResult children(const json::Value& v) {
    // A lone value becomes a list of one, null included, so children: null gives one Null node.
    if (v.is_array() && !is_element_array(v.get_array())) return nodes(v.get_array());
    auto one = node(v);
    if (!one) return Err(std::move(one).error());
    std::vector<Node> out;
    out.push_back(std::move(one).value());
    return out;
  }

  ListResult nodes(const json::Array& a) {
    std::vector<Node> out;
    out.reserve(a.size());
    for (const json::Value& item : a) {
      auto n = node(item);
      if (!n) return Err(std::move(n).error());
      out.push_back(std::move(n).value());
    }
    return out;
  }

  std::size_t depth_ = 0;
};

}  // namespace

// For example, "$L1" and "a.js#b" are client references, "div" is not.
bool names_client_reference(std::string_view type) {
  return type.starts_with("$L") || type.find('#') != std::string_view::npos;
}

Result<RscTreeNode, std::string> parse_rsc_tree(const json::Value& value) {
  return TreeReader{}.node(value);
}

}  // namespace kelp::rsc
