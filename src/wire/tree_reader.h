// The one reading of an element tree, over either form it arrives in (a
// parsed value or an indexed text). What the read makes is up to its sink:
// checking lists client references, parse_rsc_tree builds nodes. The rules
// (which values are elements, where children sit, the errors and the depth
// limit) live here only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/parse_rsc_tree.h"
#include "wire/rsc_tree.h"
#include "util/json.h"
#include "util/json_tape.h"

namespace kelp::wire::detail {

// The two forms behind one set of calls. A handle names one value; a null
// handle none.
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

// ["$", type, key, props]
template <class Doc>
bool is_element_array(const Doc& doc, typename Doc::Ref a) {
  if (doc.count(a) != 4) return false;
  const auto first = doc.item(a, 0);
  return doc.is_string(first) && doc.string_is(first, "$");
}

// {"$$typeof", "type", "key"?, "props"?}
template <class Doc>
bool is_element_object(const Doc& doc, typename Doc::Ref o) {
  return doc.member(o, "$$typeof") && doc.member(o, "type");
}

// A single element child arrives as the element itself, not as a list of
// four children; reading it as a list would hide the references inside it.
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

// Reads a tree into `Sink`, which gets a call per node:
//   value(slot, v)                  null, strings, numbers, booleans, other objects
//   list(slot, n) -> slots          a list of n nodes
//   reference(slot, id, key, props) a client reference
//   element(slot, type, key, props, children_in_props, children, n) -> slots
// where `slots` hands out the place of each child with Sink::at(slots, i).
// `props` of an element object is null when it has none that is an object.
template <class Doc, class Sink>
class TreeReader {
 public:
  using Ref = typename Doc::Ref;
  using Slot = typename Sink::Slot;

  TreeReader(const Doc& doc, Sink& sink) : doc_(doc), sink_(sink) {}

  bool node(Slot into, Ref v) {
    if (++depth_ > kMaxTreeDepth) return fail("RSC tree too deep");
    const bool ok = read(into, v);
    --depth_;
    return ok;
  }

  std::string error;
  bool unreadable = false;  // the form cannot show a value this tree needs

 private:
  bool fail(const char* why) {
    error = why;
    return false;
  }

  bool read(Slot into, Ref v) {
    if (doc_.is_array(v)) {
      if (is_element_array(doc_, v)) return element_array(into, v);
      const Children<Doc> items{{}, v, doc_.count(v)};
      return nodes(sink_.list(into, items.size), items);
    }
    if (doc_.is_object(v) && is_element_object(doc_, v)) return element_object(into, v);
    sink_.value(into, v);
    return true;
  }

  bool element_array(Slot into, Ref a) {
    const Ref type_ref = doc_.item(a, 1);
    if (!doc_.is_string(type_ref)) return fail("Invalid reference ID");
    const Ref key = doc_.item(a, 2);
    const Ref props = doc_.item(a, 3);
    const auto type = doc_.plain_string(type_ref);
    if (!type || (doc_.is_string(key) && !doc_.plain_string(key))) {
      unreadable = true;
      return false;
    }
    if (names_client_reference(*type)) {
      if (!doc_.is_object(props)) return fail("Invalid client reference props");
      sink_.reference(into, *type, key_of(doc_, key), props);
      return true;
    }
    if (!doc_.is_object(props)) return fail("Invalid element props");
    const Ref children = doc_.member(props, "children");
    const auto list = children_of(doc_, children);
    return nodes(sink_.element(into, type_ref, key_of(doc_, key), props, false, children, list.size), list);
  }

  bool element_object(Slot into, Ref o) {
    const Ref type = doc_.member(o, "type");
    if (!doc_.is_string(type)) return fail("Invalid element type");
    const Ref key = doc_.member(o, "key");
    if (key && doc_.is_string(key) && !doc_.plain_string(key)) {
      unreadable = true;
      return false;
    }
    const Ref member = doc_.member(o, "props");
    const Ref props = member && doc_.is_object(member) ? member : Ref{};
    const Ref children = props ? doc_.member(props, "children") : Ref{};
    const auto list = children_of(doc_, children);
    return nodes(sink_.element(into, type, key_of(doc_, key), props, true, children, list.size), list);
  }

  template <class Slots>
  bool nodes(Slots slots, const Children<Doc>& children) {
    std::size_t i = 0;
    return each_child(doc_, children, [&](Ref child) { return node(Sink::at(slots, i++), child); });
  }

  const Doc& doc_;
  Sink& sink_;
  std::size_t depth_ = 0;
};

}  // namespace kelp::wire::detail
