/*
 * Checks an element tree and lists its client references in one walk, then writes it as row text
 * in a second. Both walks are templates over a document adapter, ValueDoc for a parsed value and
 * TapeDoc for an indexed text, so the two forms share one reader and one writer. The check has to
 * come first, because the writer relies on the element shapes it established and reads types and
 * positions without testing them again. While writing, a reference found in the emitted modules
 * points to its import row, and one not found becomes a div placeholder.
 */
#include "wire/tree_rows.h"

#include <chrono>
#include <random>

#include "wire/parse_rsc_tree.h"
#include "wire/tree_reader.h"
#include "util/log.h"

namespace kelp::wire {
namespace {

constexpr std::string_view kTarget = "kelp::rsc::serializer";

using detail::Children;
using detail::each_child;
using detail::TapeDoc;
using detail::ValueDoc;

// Checking builds nothing but the list of client references.
struct ReferenceSink {
  // The reader hands a slot along to say where a result belongs. Nothing is built here, so the
  // slot is empty and the other callbacks have nothing to store.
  struct Slot {};
  static Slot at(Slot, std::size_t) { return {}; }

  template <class Ref>
  void value(Slot, Ref) {}
  Slot list(Slot, std::size_t) { return {}; }
  template <class Ref>
  void reference(Slot, std::string_view id, std::optional<std::string_view>, Ref) {
    // Only a view is kept, so the tree must outlive the list. An id reported twice is listed
    // twice.
    references.push_back(id);
  }
  template <class Ref>
  Slot element(Slot, Ref, std::optional<std::string_view>, Ref, bool, Ref, std::size_t) {
    return {};
  }

  TreeReferenceIds references;
};

// A boundary whose children were resolved before the tree was handed over is
// written as that content; only one still waiting shows its fallback. A
// promise still pending when the tree left JavaScript arrives as {}.
template <class Doc>
bool has_resolved_content(const Doc& doc, const Children<Doc>& children) {
  // Both flags are needed: ["a", {}] has content but is still pending, and [null] is not pending
  // but has nothing to show. Both give false, as does an empty list, while [null, "a"] gives true.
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
    // The clock is read here and not in next(), so the keys of one tree share their prefix.
    text_ = "element-";
    text_ += std::to_string(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    text_ += '-';
    // Length of the fixed part; next() rewrites only the nine characters after it.
    prefix_ = text_.size();
    std::random_device device;
    // Two draws fill the 64-bit state. The cast must come before the shift, since a 32-bit value
    // cannot be shifted by 32.
    state_ = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }

  std::string_view next() {
    // 36^9 < 2^47: a 64-bit draw reduced to nine digits, leading zeros kept.
    constexpr std::uint64_t kRange = 101559956668416ULL;
    std::uint64_t r = mix() % kRange;
    text_.resize(prefix_ + 9);
    // Fills the digits from the right, lowest first, and runs all nine rounds even when r reaches
    // 0: r = 37 gives "000000011".
    for (std::size_t i = 9; i-- > 0; r /= 36) text_[prefix_ + i] = "0123456789abcdefghijklmnopqrstuvwxyz"[r % 36];
    return text_;
  }

 private:
  // One SplitMix64 step: the state moves on by a fixed odd amount, and the shifts and
  // multiplications scatter its bits so that neighbouring states give unlike results. The overflow
  // is intended; unsigned arithmetic wraps.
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

// Writes one checked tree by recursion through node(). It holds references to the document, the
// output and the emitted modules, so all three must outlive it.
template <class Doc>
class TreeWriter {
 public:
  using Ref = typename Doc::Ref;
  TreeWriter(const Doc& doc, std::string& out, const EmittedModules& emitted, bool generate_keys)
      : doc_(doc), out_(out), emitted_(emitted) {
    // Left empty otherwise, so a tree without made keys costs neither a clock reading nor a random
    // draw. key_at() takes the empty state as "do not generate".
    if (generate_keys) keys_.emplace();
  }

  void node(Ref v) {
    if (doc_.is_array(v)) {
      // The element test must come before the list case, because an element is itself an array.
      // Items of a plain list go through node() again, which is how nested elements are reached.
      if (detail::is_element_array(doc_, v)) return element_array(v);
      return list({{}, v, doc_.count(v)});
    }
    if (doc_.is_object(v) && detail::is_element_object(doc_, v)) return element_object(v);
    doc_.append(out_, v);
  }

 private:
  void element_array(Ref a) {
    const Ref type = doc_.item(a, 1);
    const Ref key = doc_.next_item(type);
    const Ref props = doc_.next_item(key);
    // The type is dereferenced untested: check_rsc_tree has already refused a tree whose type
    // cannot be read as a plain string.
    if (names_client_reference(*doc_.plain_string(type))) return reference(*doc_.plain_string(type), key_at(key), props);
    // The "children" member is not a prop here: the children follow the props.
    element(type, key_at(key), props, detail::children_of(doc_, doc_.member(props, "children")),
            /*children_in_props=*/false);
  }

  void element_object(Ref o) {
    const Ref props = doc_.member(o, "props");
    // Props that are absent or not an object become an empty Ref, which element() writes as {}.
    const Ref p = props && doc_.is_object(props) ? props : Ref{};
    element(doc_.member(o, "type"), key_at(doc_.member(o, "key")), p,
            detail::children_of(doc_, p ? doc_.member(p, "children") : Ref{}), /*children_in_props=*/true);
  }

  // The view of a made key lasts until the next one is made; each is written
  // before the element's children are.
  std::optional<std::string_view> key_at(Ref key) {
    // Only the number 0 is replaced. The test of `key` comes first because an object element may
    // have no key member to look at.
    if (keys_ && key && doc_.is_zero(key)) return keys_->next();
    return detail::key_of(doc_, key);
  }

  void element(Ref type, std::optional<std::string_view> key, Ref props, const Children<Doc>& children,
               bool children_in_props) {
    // A suspense boundary is never written as an element itself: its place is taken by its
    // children, its fallback or null.
    if (doc_.string_is(type, "react.suspense")) {
      if (has_resolved_content(doc_, children)) return append_children(children);
      const Ref fallback = props ? doc_.member(props, "fallback") : Ref{};
      if (fallback) doc_.append(out_, fallback);
      else out_ += "null";
      return;
    }
    // With children in the props, a size of 0 leaves the "children" member to be copied as it
    // stands; otherwise the member is left out.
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
        // The array form writes its children after the other props, so {"children":"x","id":1}
        // comes out as {"id":1,"children":"x"}. Without this return the member would appear twice.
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
    // A single child is written bare and several as a list: "a" alone gives "a", while "a" and "b"
    // give ["a","b"].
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
    // Only this path needs the props as a map, since the placeholder changes them; a resolved
    // reference copies them straight to the output.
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
  ReferenceSink sink;
  detail::TreeReader reader(doc, sink);
  if (!reader.node({}, &tree)) return Err(std::move(reader.error));
  return std::move(sink.references);
}

void append_rsc_tree(std::string& out, const json::Value& tree, const EmittedModules& emitted, bool generate_keys) {
  const ValueDoc doc;
  TreeWriter(doc, out, emitted, generate_keys).node(&tree);
}

std::optional<TreeReferenceIds> check_rsc_tree(const json::Tape& tape, std::uint32_t tree) {
  const TapeDoc doc(tape);
  ReferenceSink sink;
  detail::TreeReader reader(doc, sink);
  // The reader's error is dropped: a failure here may only mean that the tape cannot show a value,
  // so the parsed form has to decide.
  if (!reader.node({}, tree)) return std::nullopt;
  return std::move(sink.references);
}

void append_rsc_tree(std::string& out, const json::Tape& tape, std::uint32_t tree, const EmittedModules& emitted,
                     bool generate_keys) {
  const TapeDoc doc(tape);
  TreeWriter(doc, out, emitted, generate_keys).node(tree);
}

bool is_element_array(const json::Value& v) { return detail::is_element_array(ValueDoc{}, &v); }

bool is_element_object(const json::Value& v) { return detail::is_element_object(ValueDoc{}, &v); }

void append_element_key(std::string& out, std::optional<std::string_view> key) {
  if (key) json::append_quoted(out, *key);
  else out += "null";
}

bool is_module_reference(std::string_view id) {
  // The second search starts after the first "#": "a#b" passes, "a" and "a#b#c" do not.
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
  // insert_or_assign lets these two win over props of the same name, which a plain insert would
  // keep. The other props stay on the div.
  placeholder.insert_or_assign("data-missing-client-component", id);
  placeholder.insert_or_assign("children", "Missing client component: " + std::string(id));
  out += "[\"$\",\"div\",";
  append_element_key(out, key);
  out += ',';
  json::append(out, placeholder);
  out += ']';
}

}  // namespace kelp::wire
