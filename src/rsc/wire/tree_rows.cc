/*
 * Checks a JSON tree and writes it as text in two passes over the same values, without building
 * nodes. check_rsc_tree validates the shapes and collects the client reference ids;
 * append_rsc_tree then writes, replacing ids by what the emitted map holds for them. The writer
 * takes types and props without testing them, so it needs a tree that passed the check, and both
 * passes must split children the same way, which Children does for them.
 */
#include "rsc/wire/tree_rows.h"

#include "rsc/wire/parse_rsc_tree.h"
#include "util/log.h"

namespace kelp::rsc {
namespace {

constexpr std::string_view kTarget = "kelp::rsc::serializer";

// The view points into the tree, which must outlive its use.
std::optional<std::string_view> key_of(const json::Value* v) {
  if (v && v->is_string()) return std::string_view(v->get_string());
  return std::nullopt;
}

// The children of an element as its nodes: a list of them, or one value
// (an element included) that is a single node.
struct Children {
  const json::Value* single = nullptr;
  const json::Array* list = nullptr;

  // A lone element is an array too, so it is told apart first: ["$","p",null,{}] is one child, not
  // four. At most one pointer is set; with neither, the size is 0 and indexing is not allowed.
  static Children of(const json::Value* v) {
    if (!v) return {};
    if (v->is_array() && !is_element_array(v->get_array())) return {nullptr, &v->get_array()};
    return {v, nullptr};
  }
  bool present() const { return single || list; }
  std::size_t size() const { return list ? list->size() : single ? 1 : 0; }
  const json::Value& operator[](std::size_t i) const { return list ? (*list)[i] : *single; }
};

// Walks the tree with parse_rsc_tree's rules, building nothing.
class TreeChecker {
 public:
  bool node(const json::Value& v) {
    // The writer has no limit of its own and relies on this one for its recursion.
    if (++depth_ > kMaxTreeDepth) return fail("RSC tree too deep");
    const bool ok = read(v);
    --depth_;
    return ok;
  }

  std::string error;
  TreeReferenceIds references;

 private:
  bool fail(const char* why) {
    error = why;
    return false;
  }

  bool read(const json::Value& v) {
    if (const json::Array* a = v.if_array()) {
      if (is_element_array(*a)) return element_array(*a);
      return nodes(Children{nullptr, a});
    }
    if (const json::Object* o = v.if_object(); o && is_element_object(*o)) return element_object(*o);
    // Strings, numbers, null and objects of other shapes need no check.
    return true;
  }

  bool element_array(const json::Array& a) {
    if (!a[1].is_string()) return fail("Invalid reference ID");
    const std::string_view type = a[1].get_string();
    if (names_client_reference(type)) {
      if (!a[3].is_object()) return fail("Invalid client reference props");
      references.push_back(type);
      // The props are not walked: references nested in them are not collected, and the writer
      // emits those props as plain JSON.
      return true;
    }
    if (!a[3].is_object()) return fail("Invalid element props");
    return nodes(Children::of(a[3].get_object().if_contains("children")));
  }

  bool element_object(const json::Object& o) {
    if (!o.at("type").is_string()) return fail("Invalid element type");
    const json::Value* props = o.if_contains("props");
    if (!props || !props->is_object()) return true;
    return nodes(Children::of(props->get_object().if_contains("children")));
  }

  bool nodes(const Children& children) {
    for (std::size_t i = 0; i < children.size(); ++i)
      if (!node(children[i])) return false;
    return true;
  }

  std::size_t depth_ = 0;
};

// A promise still pending when the tree left JavaScript arrives as {}.
bool is_pending_placeholder(const json::Value& v) { return v.is_object() && v.get_object().empty(); }

// A boundary whose children were resolved before the tree was handed over is
// written as that content; only one still waiting shows its fallback.
bool has_resolved_content(const Children& children) {
  // No children, or nothing but nulls, is not content. So [null,"x"] is resolved, while ["x",{}]
  // still waits because one direct child is pending.
  bool any_content = false;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (is_pending_placeholder(children[i])) return false;
    if (!children[i].is_null()) any_content = true;
  }
  return any_content;
}

class TreeWriter {
 public:
  TreeWriter(std::string& out, const EmittedModules& emitted) : out_(out), emitted_(emitted) {}

  void node(const json::Value& v) {
    if (const json::Array* a = v.if_array()) {
      if (is_element_array(*a)) return element_array(*a);
      out_ += '[';
      for (std::size_t i = 0; i < a->size(); ++i) {
        if (i) out_ += ',';
        node((*a)[i]);
      }
      out_ += ']';
      return;
    }
    if (const json::Object* o = v.if_object(); o && is_element_object(*o)) return element_object(*o);
    if (v.is_string()) return json::append_quoted(out_, v.get_string());
    json::append(out_, v);
  }

 private:
  void element_array(const json::Array& a) {
    const std::string_view type = a[1].get_string();
    const json::Object& props = a[3].get_object();
    if (names_client_reference(type)) return reference(type, key_of(&a[2]), props);
    // The "children" member is not a prop here: the children follow the props.
    element(type, key_of(&a[2]), &props, Children::of(props.if_contains("children")), /*children_in_props=*/false);
  }

  void element_object(const json::Object& o) {
    const json::Value* props = o.if_contains("props");
    // Props that are missing or no object become null, which leaves the element with empty props
    // and no children.
    const json::Object* p = props ? props->if_object() : nullptr;
    element(o.at("type").get_string(), key_of(o.if_contains("key")), p,
            Children::of(p ? p->if_contains("children") : nullptr), /*children_in_props=*/true);
  }

  // The two input forms differ in where children go. For a p with children ["a"] and id "x", in
  // that order, the object form writes {"children":"a","id":"x"} and the array form
  // {"id":"x","children":"a"}.
  void element(std::string_view type, std::optional<std::string_view> key, const json::Object* props,
               const Children& children, bool children_in_props) {
    // A boundary writes no element of its own; its key and other props are dropped.
    if (type == "react.suspense") {
      if (has_resolved_content(children)) return append_children(children);
      const json::Value* fallback = props ? props->if_contains("fallback") : nullptr;
      if (fallback) json::append(out_, *fallback);
      else out_ += "null";
      return;
    }
    // An empty list counts as no children: the array form then omits the member, the object form
    // writes the prop as it stands.
    const bool set_children = children.size() > 0;
    out_ += "[\"$\",";
    json::append_quoted(out_, type);
    out_ += ',';
    append_element_key(out_, key);
    out_ += ",{";
    bool first = true;
    if (props) {
      for (const auto& prop : *props) {
        const bool is_children = prop.key() == "children";
        if (is_children && !children_in_props) continue;
        if (!first) out_ += ',';
        first = false;
        json::append_quoted(out_, prop.key());
        out_ += ':';
        // Children replace a "children" prop in its place.
        if (is_children && set_children) append_children(children);
        else json::append(out_, prop.value());
      }
    }
    if (set_children && !children_in_props) {
      if (!first) out_ += ',';
      out_ += "\"children\":";
      append_children(children);
    }
    out_ += "}]";
  }

  void append_children(const Children& children) {
    // A list of one is written as its item, so ["a"] becomes "a".
    if (children.size() == 1) return node(children[0]);
    out_ += '[';
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (i) out_ += ',';
      node(children[i]);
    }
    out_ += ']';
  }

  void reference(std::string_view id, std::optional<std::string_view> key, const json::Object& props) {
    const auto emitted = emitted_.find(id);
    // The map's value takes the place of the id in the output; an id with no entry is written as a
    // div placeholder.
    if (emitted == emitted_.end()) return append_unresolved_reference(out_, id, key, props);
    out_ += "[\"$\",";
    json::append_quoted(out_, emitted->second);
    out_ += ',';
    append_element_key(out_, key);
    out_ += ',';
    json::append(out_, props);
    out_ += ']';
  }

  // Both are borrowed and must outlive the writer; text is appended, so what out_ already holds
  // stays.
  std::string& out_;
  const EmittedModules& emitted_;
};

}  // namespace

Result<TreeReferenceIds, std::string> check_rsc_tree(const json::Value& tree) {
  TreeChecker checker;
  if (!checker.node(tree)) return Err(std::move(checker.error));
  return std::move(checker.references);
}

void append_rsc_tree(std::string& out, const json::Value& tree, const EmittedModules& emitted) {
  TreeWriter(out, emitted).node(tree);
}

void append_element_key(std::string& out, std::optional<std::string_view> key) {
  if (key) json::append_quoted(out, *key);
  else out += "null";
}

// Exactly one "#" is required: "a#b" passes, "a" and "a#b#c" do not. An id such as "$L1" counts as
// a client reference yet fails here, which selects the second warning below.
bool is_module_reference(std::string_view id) {
  const auto hash = id.find('#');
  return hash != std::string_view::npos && id.find('#', hash + 1) == std::string_view::npos;
}

void append_unresolved_reference(std::string& out, std::string_view id, std::optional<std::string_view> key,
                                 const PropsMap& props) {
  if (is_module_reference(id))
    log::warn(kTarget, "Client component '{}' has no registered module - treating as div placeholder", id);
  else
    log::warn(kTarget, "Client component '{}' has invalid format - treating as div placeholder", id);
  // Works on a copy, so the tree stays unchanged. insert_or_assign overwrites a children prop that
  // came with the reference, and the remaining props are kept.
  PropsMap placeholder = props;
  placeholder.insert_or_assign("data-missing-client-component", id);
  placeholder.insert_or_assign("children", "Missing client component: " + std::string(id));
  out += "[\"$\",\"div\",";
  append_element_key(out, key);
  out += ',';
  json::append(out, placeholder);
  out += ']';
}

}  // namespace kelp::rsc
