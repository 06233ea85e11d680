/*
 * Reads one row operation from JSON text and turns it into row text or a log form.
 * parse_stream_operation accepts an object or an array and brings both to one list of slots,
 * ordered as in kFields, from which build makes the variant. Presence, repeats and length are
 * settled before build, which therefore checks value types only and relies on the required slots
 * being filled. Failures come back as messages, some of them with a position in the text.
 */
#include "wire/stream_operation.h"

#include <array>
#include <initializer_list>
#include <fmt/format.h>

namespace kelp::wire {
namespace {

// Counts arrays and objects inside one another, the operation's own included: 127 levels pass the
// check in parse_stream_operation, 128 do not.
constexpr std::size_t kMaxNesting = 127;
// The index of a tag is the variant number, shared by kVariantNames, kFields, kRequired and the
// switch in build. A change of order or a new tag has to be made in each of them, and in the text
// of unknown_variant.
constexpr std::array<std::string_view, 5> kTags = {"module", "element", "symbol", "error", "complete"};
// Used in the length error of the array form. These names differ from the C++ types in places:
// SymbolRef is "Symbol" and ErrorRow is "Error".
constexpr std::array<std::string_view, 5> kVariantNames = {"ModuleReference", "ReactElement", "Symbol", "Error",
                                                           "Complete"};
// Field names by variant, in positional order.
const std::vector<std::vector<std::string_view>> kFields = {
    {"row_id", "module_id", "chunks", "name", "async_module"},
    {"row_id", "element"},
    {"row_id", "symbol_ref"},
    {"row_id", "message", "stack", "phase", "digest"},
    {"final_row_id"},
};
// Leading fields a missing member or element may not leave out.
constexpr std::array<std::size_t, 5> kRequired = {4, 2, 2, 2, 0};

using Error = StreamOperationError;
Unexpected<Error> fail(std::string m) { return Err(Error{std::move(m)}); }

std::string position_of(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Columns count characters, not bytes. UTF-8 continuation bytes have the top bits 10 and are
      // passed over, so the two bytes C3 A9 advance the column once.
      ++column;
    }
  }
  return fmt::format(" at line {} column {}", line, column);
}

// The number of containers on the deepest path: a scalar is 0, an empty array 1, and {"a":[1]} is
// 2.
std::size_t depth_of(const json::Value& v) {
  std::size_t inner = 0;
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a) inner = std::max(inner, depth_of(e));
    return inner + 1;
  }
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) inner = std::max(inner, depth_of(m.value()));
    return inner + 1;
  }
  return 0;
}

// Skips one JSON string starting at text[i] == '"'; returns the index after it.
std::size_t skip_string(std::string_view text, std::size_t i) {
  // A backslash also skips the character after it, so an escaped quote does not end the string.
  // For "a\"b" starting at 0 the result is 6.
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return text.size();
}

// Decoded keys of the outermost object of a valid JSON text, in order and with
// repeats (the parsed value keeps only one of each).
std::vector<std::string> top_level_keys(std::string_view text) {
  std::vector<std::string> keys;
  // The caller has already parsed the text and found an object at its root, so the first brace is
  // the one that opens it. Without a brace the scan would start from a meaningless index.
  std::size_t i = text.find('{');
  int depth = 0;
  // True after the opening brace and after each comma at depth 0, false once a key is read. This
  // keeps string values out of the list: {"type":"symbol","row_id":"1"} gives type and row_id, not
  // symbol.
  bool expect_key = true;
  for (++i; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t end = skip_string(text, i);
      if (depth == 0 && expect_key) {
        auto key = json::parse(text.substr(i, end - i));
        if (key && key->is_string()) keys.emplace_back(key->as_string());
        expect_key = false;
      }
      // The loop's own increment then lands on the character after the closing quote. Skipping the
      // string whole also keeps braces and commas inside it from being counted.
      i = end - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // A closing bracket at depth 0 belongs to the outermost object, so its keys are complete.
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) {
      expect_key = true;
    }
  }
  return keys;
}

// Scalars are shown with their value, such as integer `5`, and strings with JSON quoting; arrays
// and objects are only named, which keeps the message short.
std::string found_text(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
    case boost::json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
    case boost::json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
    case boost::json::kind::double_: return fmt::format("floating point `{}`", json::format_double(v.get_double()));
    case boost::json::kind::string: return fmt::format("string {}", json::to_string(v));
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  return "value";
}

// Carries no position. Callers that want one take the message out and append it.
Unexpected<Error> type_error(const json::Value& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", found_text(v), expected));
}

// Field values by position; null pointer where absent.
using Slots = std::vector<const json::Value*>;

// `v` must not be a null pointer; build passes only required slots or array items. A JSON null is
// an error here, unlike in optional_text.
Result<std::string, Error> text_field(const json::Value* v) {
  if (!v->is_string()) return type_error(*v, "a string");
  return std::string(v->get_string());
}

// An absent field and a JSON null both give an empty optional; a value of another type is still an
// error.
Result<std::optional<std::string>, Error> optional_text(const json::Value* v) {
  if (!v || v->is_null()) return std::optional<std::string>{};
  auto t = text_field(v);
  if (!t) return Err(std::move(t).error());
  return std::optional<std::string>(std::move(t).value());
}

// Needs one slot per entry of kFields[variant], with the first kRequired[variant] of them
// non-null, since those are dereferenced without a test.
Result<RscStreamOperation, Error> build(std::size_t variant, const Slots& s) {
  switch (variant) {
    case 0: {
      ModuleReference m;
      // Slot 2, the chunk list, is read after the three texts. If both name and chunks have the
      // wrong type, the error is therefore about name.
      for (auto [slot, out] : std::initializer_list<std::pair<int, std::string*>>{{0, &m.row_id}, {1, &m.module_id}, {3, &m.name}}) {
        auto t = text_field(s[slot]);
        if (!t) return Err(std::move(t).error());
        *out = std::move(t).value();
      }
      if (!s[2]->is_array()) return type_error(*s[2], "a sequence");
      for (const auto& c : s[2]->get_array()) {
        auto t = text_field(&c);
        if (!t) return Err(std::move(t).error());
        m.chunks.push_back(std::move(t).value());
      }
      // When absent, the flag keeps its default of false. A JSON null does not count as absent and
      // is a type error.
      if (s[4]) {
        if (!s[4]->is_bool()) return type_error(*s[4], "a boolean");
        m.async_module = s[4]->get_bool();
      }
      return RscStreamOperation(std::move(m));
    }
    case 1: {
      auto row = text_field(s[0]);
      if (!row) return Err(std::move(row).error());
      // Accepts an element of any JSON kind, null included. It is copied because the slot points
      // into the caller's parsed value, which does not outlive the parse.
      return RscStreamOperation(ReactElement{std::move(row).value(), *s[1]});
    }
    case 2: {
      auto row = text_field(s[0]);
      if (!row) return Err(std::move(row).error());
      auto sym = text_field(s[1]);
      if (!sym) return Err(std::move(sym).error());
      return RscStreamOperation(SymbolRef{std::move(row).value(), std::move(sym).value()});
    }
    case 3: {
      ErrorRow e;
      auto row = text_field(s[0]);
      if (!row) return Err(std::move(row).error());
      auto msg = text_field(s[1]);
      if (!msg) return Err(std::move(msg).error());
      e.row_id = std::move(row).value();
      e.message = std::move(msg).value();
      for (auto [slot, out] : std::initializer_list<std::pair<int, std::optional<std::string>*>>{{2, &e.stack}, {3, &e.phase}, {4, &e.digest}}) {
        auto t = optional_text(s[slot]);
        if (!t) return Err(std::move(t).error());
        *out = std::move(t).value();
      }
      return RscStreamOperation(std::move(e));
    }
    // Reached for variant 4 only, as variant_of yields 0 to 4.
    default: {
      auto t = optional_text(s[0]);
      if (!t) return Err(std::move(t).error());
      return RscStreamOperation(Complete{std::move(t).value()});
    }
  }
}

// The match is exact, case included: "Module" is not found.
std::optional<std::size_t> variant_of(std::string_view tag) {
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == tag) return i;
  return std::nullopt;
}

std::string unknown_variant(std::string_view tag) {
  return fmt::format("unknown variant `{}`, expected one of `module`, `element`, `symbol`, `error`, `complete`", tag);
}

void quote(std::string& out, std::string_view s) { json::append_quoted(out, s); }

// An empty string is still a value and shows as Some(""), so the log tells it apart from None.
void optional_debug(std::string& out, const std::optional<std::string>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  quote(out, *v);
  out += ')';
}

}  // namespace

Result<RscStreamOperation, StreamOperationError> parse_stream_operation(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error().to_string());
  const json::Value& root = parsed.value();
  const std::size_t end = text.find_last_not_of(" \t\r\n") + 1;
  const std::string at = position_of(text, end);
  // Measured over the whole value before the tag is looked at, so nesting inside a field the
  // variant does not know counts too.
  if (depth_of(root) > kMaxNesting) return fail("recursion limit exceeded" + at);

  if (const auto* obj = root.if_object()) {
    // Taken from the text because repeats can no longer be seen in `obj`.
    const auto keys = top_level_keys(text);
    std::size_t type_count = 0;
    for (const auto& k : keys) type_count += k == "type";
    if (type_count == 0) return fail("missing field `type`" + at);
    if (type_count > 1) return fail("duplicate field `type`" + at);
    // Cannot miss: exactly one key decoded to type.
    const json::Value& tag = obj->at("type");
    if (!tag.is_string()) return fail(type_error(tag, "variant identifier").error.message + at);
    const auto variant = variant_of(tag.get_string());
    if (!variant) return fail(unknown_variant(tag.get_string()) + at);

    const auto& fields = kFields[*variant];
    // Only the chosen variant's fields are counted, and repeats are reported before missing
    // fields. Other keys are ignored, repeated or not: two "stack" members in a symbol pass.
    for (std::size_t f = 0; f < fields.size(); ++f) {
      std::size_t seen = 0;
      for (const auto& k : keys) seen += k == fields[f];
      if (seen > 1) return fail(fmt::format("duplicate field `{}`", fields[f]));
    }
    Slots slots(fields.size(), nullptr);
    // An optional field that is absent leaves its slot null for build. For a module, kRequired is
    // 4: a missing name (index 3) fails, a missing async_module (index 4) does not.
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (const auto* v = obj->if_contains(fields[f]))
        slots[f] = v;
      else if (f < kRequired[*variant])
        return fail(fmt::format("missing field `{}`", fields[f]));
    }
    return build(*variant, slots);
  }

  if (const auto* arr = root.if_array()) {
    if (arr->empty()) return fail("invalid length 0, expected a variant tag" + at);
    const json::Value& tag = (*arr)[0];
    if (!tag.is_string()) return fail(type_error(tag, "variant identifier").error.message + at);
    const auto variant = variant_of(tag.get_string());
    if (!variant) return fail(unknown_variant(tag.get_string()) + at);
    const auto& fields = kFields[*variant];
    // The tag is not counted. ["module","1","m",[],"x"] has 4 values, within 4 to 5, and is
    // accepted; ["symbol","1"] has 1 where 2 are needed. The message names the full field count,
    // not the minimum.
    const std::size_t present = arr->size() - 1;
    if (present < kRequired[*variant] || present > fields.size())
      return fail(fmt::format("invalid length {}, expected struct variant RscStreamOperation::{} with {} elements",
                              present, kVariantNames[*variant], fields.size()));
    Slots slots(fields.size(), nullptr);
    // Value f sits one place further on, behind the tag; slots beyond `present` stay null. The
    // pointers refer to `parsed`, which lives until build has returned.
    for (std::size_t f = 0; f < present; ++f) slots[f] = &(*arr)[f + 1];
    return build(*variant, slots);
  }

  return fail(fmt::format("invalid type: {}, expected struct RscStreamOperation", found_text(root)) + at);
}

std::optional<std::string> stream_row_text(const RscStreamOperation& op) {
  return std::visit(
      [](const auto& o) -> std::optional<std::string> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, ModuleReference>) {
          json::Array chunks;
          for (const auto& c : o.chunks) chunks.emplace_back(c);
          json::Object row;
          // Members are written in the order they are assigned here. The row uses its own names:
          // module_id becomes id and async_module becomes async.
          row["id"] = o.module_id;
          row["chunks"] = std::move(chunks);
          row["name"] = o.name;
          row["async"] = o.async_module;
          return o.row_id + ":M" + json::to_string(row);
        } else if constexpr (std::is_same_v<T, ReactElement>) {
          return o.row_id + ":J" + json::to_string(o.element);
        } else if constexpr (std::is_same_v<T, SymbolRef>) {
          // Quoted as a JSON string so a reference holding quotes or control
          // characters still gives a well-formed row.
          std::string out = o.row_id + ":S";
          quote(out, o.symbol_ref);
          return out;
        } else if constexpr (std::is_same_v<T, ErrorRow>) {
          // Absent texts are written as null rather than left out, so an error row has the same
          // four members each time: 3:E{"message":"boom","stack":null,"phase":null,"digest":null}.
          auto opt = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
          json::Object row;
          row["message"] = o.message;
          row["stack"] = opt(o.stack);
          row["phase"] = opt(o.phase);
          row["digest"] = opt(o.digest);
          return o.row_id + ":E" + json::to_string(row);
        } else {
          // Complete ends up here. A new alternative without its own branch would too, and would
          // give no row without a compile error.
          return std::nullopt;
        }
      },
      op);
}

// Uses the names in kVariantNames, and quotes texts as JSON so that control characters cannot
// break up a log line. The last branch reads final_row_id, so a new alternative lacking that field
// fails to compile until it gets a branch.
std::string debug_form(const RscStreamOperation& op) {
  std::string out;
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, ModuleReference>) {
          out += "ModuleReference { row_id: ";
          quote(out, o.row_id);
          out += ", module_id: ";
          quote(out, o.module_id);
          out += ", chunks: [";
          for (std::size_t i = 0; i < o.chunks.size(); ++i) {
            if (i) out += ", ";
            quote(out, o.chunks[i]);
          }
          out += "], name: ";
          quote(out, o.name);
          out += o.async_module ? ", async_module: true }" : ", async_module: false }";
        } else if constexpr (std::is_same_v<T, ReactElement>) {
          out += "ReactElement { row_id: ";
          quote(out, o.row_id);
          out += ", element: " + json::to_string(o.element) + " }";
        } else if constexpr (std::is_same_v<T, SymbolRef>) {
          out += "Symbol { row_id: ";
          quote(out, o.row_id);
          out += ", symbol_ref: ";
          quote(out, o.symbol_ref);
          out += " }";
        } else if constexpr (std::is_same_v<T, ErrorRow>) {
          out += "Error { row_id: ";
          quote(out, o.row_id);
          out += ", message: ";
          quote(out, o.message);
          out += ", stack: ";
          optional_debug(out, o.stack);
          out += ", phase: ";
          optional_debug(out, o.phase);
          out += ", digest: ";
          optional_debug(out, o.digest);
          out += " }";
        } else {
          out += "Complete { final_row_id: ";
          optional_debug(out, o.final_row_id);
          out += " }";
        }
      },
      op);
  return out;
}

}  // namespace kelp::wire
