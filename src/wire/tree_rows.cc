#include "wire/tree_rows.h"

#include <chrono>
#include <random>

#include "wire/parse_rsc_tree.h"
#include "util/log.h"

namespace kelp::wire {
namespace {

constexpr std::string_view kTarget = "kelp::rsc::serializer";

// The two forms a tree arrives in, behind one set of calls: a parsed value,
// and an indexed text that is written without building values. A handle
// names one value; a null handle none.
class ValueDoc {
 public:
  using Ref = const json::Value*;
  using Key = std::string_view;

  static bool is_array(Ref v) { return v->is_array(); }
  static bool is_object(Ref v) { return v->is_object(); }
  static bool is_null(Ref v) { return v->is_null(); }
  static bool is_string(Ref v) { return v->is_string(); }
  static bool is_zero(Ref v) { return v->is_int64() && v->get_int64() == 0; }
  static std::size_t count(Ref v) { return v->is_array() ? v->get_array().size() : v->get_object().size(); }
  static Ref item(Ref a, std::size_t n) { return &a->get_array()[n]; }
  static Ref next_item(Ref item) { return item + 1; }
  static Ref member(Ref o, std::string_view key) { return o->get_object().if_contains(key); }
  template <class F>
  static void members(Ref o, F&& f) {
    for (const auto& m : o->get_object()) f(std::string_view(m.key()), &m.value());
  }
  static bool key_is(Key k, std::string_view s) { return k == s; }
  static bool string_is(Ref v, std::string_view s) { return v->get_string() == s; }
  static std::optional<std::string_view> plain_string(Ref v) { return std::string_view(v->get_string()); }
  static void append(std::string& out, Ref v) { json::append(out, *v); }
  static void append_string(std::string& out, Ref v) { json::append_quoted(out, v->get_string()); }
  static void append_key(std::string& out, Key k) { json::append_quoted(out, k); }
  static PropsMap props_map(Ref o) { return o->get_object(); }
};

class TapeDoc {
 public:
  // Index into the tape; 0 is the root, never an item or member.
  using Ref = std::uint32_t;
  using Key = std::uint32_t;
  using Kind = json::TapeEntry::Kind;

  explicit TapeDoc(const json::Tape& tape) : tape_(tape) {}

  bool is_array(Ref v) const { return tape_[v].kind == Kind::Array; }
  bool is_object(Ref v) const { return tape_[v].kind == Kind::Object; }
  bool is_null(Ref v) const { return tape_[v].kind == Kind::Null; }
  bool is_string(Ref v) const { return tape_[v].kind == Kind::String; }
  bool is_zero(Ref v) const { return tape_[v].kind == Kind::Integer && tape_.text(v) == "0"; }
  std::size_t count(Ref v) const { return tape_[v].count; }
  Ref item(Ref a, std::size_t n) const { return tape_.item(a, static_cast<std::uint32_t>(n)); }
  Ref next_item(Ref item) const { return tape_[item].next; }
  Ref member(Ref o, std::string_view key) const { return tape_.member(o, key); }
  template <class F>
  void members(Ref o, F&& f) const {
    for (std::uint32_t k = o + 1, n = 0; n < tape_[o].count; ++n, k = tape_[k + 1].next) f(k, k + 1);
  }
  bool key_is(Key k, std::string_view s) const { return tape_.string_is(k, s); }
  bool string_is(Ref v, std::string_view s) const { return tape_.string_is(v, s); }
  // Escaped strings have no view; a tree whose element types need one is
  // left to the parsed form.
  std::optional<std::string_view> plain_string(Ref v) const {
    if (tape_[v].escaped) return std::nullopt;
    return tape_.text(v);
  }
  void append(std::string& out, Ref v) const { tape_.append(out, v); }
  void append_string(std::string& out, Ref v) const { tape_.append_string(out, v); }
  void append_key(std::string& out, Key k) const { tape_.append_string(out, k); }
  PropsMap props_map(Ref o) const { return json::parse(tape_.text(o))->get_object(); }

 private:
  const json::Tape& tape_;
};

// The children of an element as its nodes: a list of them, or one value
// (an element included) that is a single node.
template <class Doc>
struct Children {
  using Ref = typename Doc::Ref;
  Ref single{};
  Ref list{};
  std::size_t size = 0;
};

template <class Doc>
bool is_element_array(const Doc& doc, typename Doc::Ref a) {
  if (doc.count(a) != 4) return false;
  const auto first = doc.item(a, 0);
  return doc.is_string(first) && doc.string_is(first, "$");
}

template <class Doc>
bool is_element_object(const Doc& doc, typename Doc::Ref o) {
  return doc.member(o, "$$typeof") && doc.member(o, "type");
}

template <class Doc>
Children<Doc> children_of(const Doc& doc, typename Doc::Ref v) {
  if (!v) return {};
  if (doc.is_array(v) && !is_element_array(doc, v)) return {{}, v, doc.count(v)};
  return {v, {}, 1};
}

// Calls f on each node of `children`, in order, until it returns false.
template <class Doc, class F>
bool each_child(const Doc& doc, const Children<Doc>& children, F&& f) {
  if (children.single) return f(children.single);
  auto item = children.size ? doc.item(children.list, 0) : typename Doc::Ref{};
  for (std::size_t i = 0; i < children.size; ++i, item = doc.next_item(item))
    if (!f(item)) return false;
  return true;
}

template <class Doc>
std::optional<std::string_view> key_of(const Doc& doc, typename Doc::Ref v) {
  if (v && doc.is_string(v)) return doc.plain_string(v);
  return std::nullopt;
}

// Walks the tree with parse_rsc_tree's rules, building nothing.
template <class Doc>
class TreeChecker {
 public:
  using Ref = typename Doc::Ref;
  explicit TreeChecker(const Doc& doc) : doc_(doc) {}

  bool node(Ref v) {
    if (++depth_ > kMaxTreeDepth) return fail("RSC tree too deep");
    const bool ok = read(v);
    --depth_;
    return ok;
  }

  std::string error;
  bool unreadable = false;  // the form cannot show a value this tree needs
  TreeReferenceIds references;

 private:
  bool fail(const char* why) {
    error = why;
    return false;
  }

  bool read(Ref v) {
    if (doc_.is_array(v)) {
      if (is_element_array(doc_, v)) return element_array(v);
      return nodes({{}, v, doc_.count(v)});
    }
    if (doc_.is_object(v) && is_element_object(doc_, v)) return element_object(v);
    return true;
  }

  bool element_array(Ref a) {
    const Ref type_ref = doc_.item(a, 1);
    if (!doc_.is_string(type_ref)) return fail("Invalid reference ID");
    const Ref props = doc_.item(a, 3);
    const auto type = doc_.plain_string(type_ref);
    if (!type || (doc_.is_string(doc_.item(a, 2)) && !doc_.plain_string(doc_.item(a, 2)))) {
      unreadable = true;
      return false;
    }
    if (names_client_reference(*type)) {
      if (!doc_.is_object(props)) return fail("Invalid client reference props");
      references.push_back(*type);
      return true;
    }
    if (!doc_.is_object(props)) return fail("Invalid element props");
    return nodes(children_of(doc_, doc_.member(props, "children")));
  }

  bool element_object(Ref o) {
    const Ref type = doc_.member(o, "type");
    if (!doc_.is_string(type)) return fail("Invalid element type");
    const Ref key = doc_.member(o, "key");
    if (key && doc_.is_string(key) && !doc_.plain_string(key)) {
      unreadable = true;
      return false;
    }
    const Ref props = doc_.member(o, "props");
    if (!props || !doc_.is_object(props)) return true;
    return nodes(children_of(doc_, doc_.member(props, "children")));
  }

  bool nodes(const Children<Doc>& children) {
    return each_child(doc_, children, [&](Ref child) { return node(child); });
  }

  const Doc& doc_;
  std::size_t depth_ = 0;
};

// A boundary whose children were resolved before the tree was handed over is
// written as that content; only one still waiting shows its fallback. A
// promise still pending when the tree left JavaScript arrives as {}.
template <class Doc>
bool has_resolved_content(const Doc& doc, const Children<Doc>& children) {
  bool any_content = false;
  bool pending = false;
  each_child(doc, children, [&](typename Doc::Ref child) {
    if (doc.is_object(child) && doc.count(child) == 0) {
      pending = true;
      return false;
    }
    if (!doc.is_null(child)) any_content = true;
    return true;
  });
  return !pending && any_content;
}

// Element keys made natively: "element-<ms>-" once per tree, then nine
// base-36 digits from a generator seeded per tree.
class KeyMaker {
 public:
  KeyMaker() {
    using namespace std::chrono;
    text_ = "element-";
    text_ += std::to_string(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    text_ += '-';
    prefix_ = text_.size();
    std::random_device device;
    state_ = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }

  std::string_view next() {
    // 36^9 < 2^47: a 64-bit draw reduced to nine digits, leading zeros kept.
    constexpr std::uint64_t kRange = 101559956668416ULL;
    std::uint64_t r = mix() % kRange;
    text_.resize(prefix_ + 9);
    for (std::size_t i = 9; i-- > 0; r /= 36) text_[prefix_ + i] = "0123456789abcdefghijklmnopqrstuvwxyz"[r % 36];
    return text_;
  }

 private:
  std::uint64_t mix() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  std::string text_;
  std::size_t prefix_ = 0;
  std::uint64_t state_ = 0;
};

template <class Doc>
class TreeWriter {
 public:
  using Ref = typename Doc::Ref;
  TreeWriter(const Doc& doc, std::string& out, const EmittedModules& emitted, bool generate_keys)
      : doc_(doc), out_(out), emitted_(emitted) {
    if (generate_keys) keys_.emplace();
  }

  void node(Ref v) {
    if (doc_.is_array(v)) {
      if (is_element_array(doc_, v)) return element_array(v);
      return list({{}, v, doc_.count(v)});
    }
    if (doc_.is_object(v) && is_element_object(doc_, v)) return element_object(v);
    doc_.append(out_, v);
  }

 private:
  void element_array(Ref a) {
    const Ref type = doc_.item(a, 1);
    const Ref key = doc_.next_item(type);
    const Ref props = doc_.next_item(key);
    if (names_client_reference(*doc_.plain_string(type))) return reference(*doc_.plain_string(type), key_at(key), props);
    // The "children" member is not a prop here: the children follow the props.
    element(type, key_at(key), props, children_of(doc_, doc_.member(props, "children")),
            /*children_in_props=*/false);
  }

  void element_object(Ref o) {
    const Ref props = doc_.member(o, "props");
    const Ref p = props && doc_.is_object(props) ? props : Ref{};
    element(doc_.member(o, "type"), key_at(doc_.member(o, "key")), p,
            children_of(doc_, p ? doc_.member(p, "children") : Ref{}), /*children_in_props=*/true);
  }

  // The view of a made key lasts until the next one is made; each is written
  // before the element's children are.
  std::optional<std::string_view> key_at(Ref key) {
    if (keys_ && key && doc_.is_zero(key)) return keys_->next();
    return key_of(doc_, key);
  }

  void element(Ref type, std::optional<std::string_view> key, Ref props, const Children<Doc>& children,
               bool children_in_props) {
    if (doc_.string_is(type, "react.suspense")) {
      if (has_resolved_content(doc_, children)) return append_children(children);
      const Ref fallback = props ? doc_.member(props, "fallback") : Ref{};
      if (fallback) doc_.append(out_, fallback);
      else out_ += "null";
      return;
    }
    const bool set_children = children.size > 0;
    out_ += "[\"$\",";
    doc_.append_string(out_, type);
    out_ += ',';
    append_element_key(out_, key);
    out_ += ",{";
    bool first = true;
    if (props) {
      doc_.members(props, [&](typename Doc::Key name, Ref value) {
        const bool is_children = doc_.key_is(name, "children");
        if (is_children && !children_in_props) return;
        if (!first) out_ += ',';
        first = false;
        doc_.append_key(out_, name);
        out_ += ':';
        // Children replace a "children" prop in its place.
        if (is_children && set_children) append_children(children);
        else doc_.append(out_, value);
      });
    }
    if (set_children && !children_in_props) {
      if (!first) out_ += ',';
      out_ += "\"children\":";
      append_children(children);
    }
    out_ += "}]";
  }

  void append_children(const Children<Doc>& children) {
    if (children.size == 1) {
      each_child(doc_, children, [&](Ref child) {
        node(child);
        return true;
      });
      return;
    }
    list(children);
  }

  void list(const Children<Doc>& items) {
    out_ += '[';
    bool first = true;
    each_child(doc_, items, [&](Ref item) {
      if (!first) out_ += ',';
      first = false;
      node(item);
      return true;
    });
    out_ += ']';
  }

  void reference(std::string_view id, std::optional<std::string_view> key, Ref props) {
    const auto emitted = emitted_.find(id);
    if (emitted == emitted_.end()) return append_unresolved_reference(out_, id, key, doc_.props_map(props));
    out_ += "[\"$\",";
    json::append_quoted(out_, emitted->second);
    out_ += ',';
    append_element_key(out_, key);
    out_ += ',';
    doc_.append(out_, props);
    out_ += ']';
  }

  const Doc& doc_;
  std::string& out_;
  const EmittedModules& emitted_;
  std::optional<KeyMaker> keys_;
};

}  // namespace

Result<TreeReferenceIds, std::string> check_rsc_tree(const json::Value& tree) {
  const ValueDoc doc;
  TreeChecker checker(doc);
  if (!checker.node(&tree)) return Err(std::move(checker.error));
  return std::move(checker.references);
}

void append_rsc_tree(std::string& out, const json::Value& tree, const EmittedModules& emitted, bool generate_keys) {
  const ValueDoc doc;
  TreeWriter(doc, out, emitted, generate_keys).node(&tree);
}

std::optional<TreeReferenceIds> check_rsc_tree(const json::Tape& tape, std::uint32_t tree) {
  const TapeDoc doc(tape);
  TreeChecker checker(doc);
  if (!checker.node(tree)) return std::nullopt;
  return std::move(checker.references);
}

void append_rsc_tree(std::string& out, const json::Tape& tape, std::uint32_t tree, const EmittedModules& emitted,
                     bool generate_keys) {
  const TapeDoc doc(tape);
  TreeWriter(doc, out, emitted, generate_keys).node(tree);
}

bool is_element_array(const json::Value& v) { return is_element_array(ValueDoc{}, &v); }

bool is_element_object(const json::Value& v) { return is_element_object(ValueDoc{}, &v); }

void append_element_key(std::string& out, std::optional<std::string_view> key) {
  if (key) json::append_quoted(out, *key);
  else out += "null";
}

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
  PropsMap placeholder = props;
  placeholder.insert_or_assign("data-missing-client-component", id);
  placeholder.insert_or_assign("children", "Missing client component: " + std::string(id));
  out += "[\"$\",\"div\",";
  append_element_key(out, key);
  out += ',';
  json::append(out, placeholder);
  out += ']';
}

}  // namespace kelp::wire
