/*
 * Turns a JSON body into one of the request records, or into the finished refusal answer. Each
 * read function passes a static record shape to decode, which runs Boost.JSON's event parser over
 * the whole body with a RecordHandler that checks types as values arrive instead of building a
 * full tree first. The handler keeps one optional value per field, in shape order, and the read
 * functions pick them up by that index. A fault stops the parser at once, and its kind decides
 * between 400 and 422, with the byte offset turned into a line and column. The Content-Type check
 * works on the message head alone and does not touch the body.
 */
#include "server/http/request_body.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "server/http/component_id.h"

namespace kelp::http {

namespace {

namespace bjson = boost::json;
using status = beast_http::status;

constexpr std::string_view kUnsupportedType = "Expected request with `Content-Type: application/json`";
// Goes with status 400; kDataPrefix goes with 422.
constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
constexpr std::string_view kDataPrefix = "Failed to deserialize the JSON body into the target type: ";
// Values of unknown members are skipped unchecked for depth up to here; the
// parser recurses, so some bound keeps a hostile body off the stack's end.
constexpr std::size_t kSkippedNestingLimit = 1024;

Response text_answer(status code, std::string text) {
  return body_response(code, "text/plain; charset=utf-8", std::move(text));
}

// Folds only A to Z, whatever the locale; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The characters HTTP allows in a token. Space, quotes, '/', ';' and '=' are not among them, which
// is what makes take_token stop at the separators.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Cuts the leading token off s and returns it as a view into the same text. When s does not start
// with a token character the result is empty and s is unchanged; callers treat that as a syntax
// error.
std::string_view take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_token_char(s[n])) ++n;
  auto token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

void skip_ows(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// type "/" subtype *(OWS ";" OWS name "=" (token / quoted-string)), or nothing.
std::optional<std::pair<std::string_view, std::string_view>> parse_media_type(std::string_view s) {
  skip_ows(s);
  auto type = take_token(s);
  if (type.empty() || s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  auto subtype = take_token(s);
  if (subtype.empty()) return std::nullopt;
  for (;;) {
    skip_ows(s);
    // The views point into the caller's header text, so they are valid only as long as it is.
    if (s.empty()) return std::pair{type, subtype};
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skip_ows(s);
    // A semicolon with nothing after it is accepted, so "application/json;" still parses.
    if (s.empty()) return std::pair{type, subtype};
    // No blanks are skipped around '=', so "charset = utf-8" is refused.
    if (take_token(s).empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      // A quoted value runs to the next unescaped quote, so a ';' inside it does not start a new
      // parameter. A missing closing quote refuses the whole type.
      for (;;) {
        if (s.empty()) return std::nullopt;
        const char c = s.front();
        s.remove_prefix(1);
        if (c == '"') break;
        // A backslash takes the following character with it, so an escaped quote does not end the
        // value.
        if (c == '\\') {
          if (s.empty()) return std::nullopt;
          s.remove_prefix(1);
        }
      }
    } else if (take_token(s).empty()) {
      return std::nullopt;
    }
  }
}

// ---- decoding -------------------------------------------------------------

enum class FieldKind { String, Bool, Any };

// One member of a record. The position in the shape's list matters too: it is the field's place in
// the array form and its index in the decoded values.
struct FieldShape {
  std::string_view name;
  FieldKind kind;
  bool required;
};

// name and length_expectation are used only in error texts. RecordHandler keeps a reference to the
// shape, so it must outlive the parser; the read functions use static ones.
struct RecordShape {
  std::string_view name;
  std::span<const FieldShape> fields;
  std::string_view length_expectation;
};

// Syntax is answered with 400 and Data with 422. None together with a parser error means the
// parser itself rejected the text, which is also a 400.
enum class Fault { None, Syntax, Data };

struct PathSegment {
  std::string key;
  std::size_t index = 0;
  bool is_index = false;
};

// Dots separate keys, while an index follows directly: key "props", key "a", index 2, key "b"
// gives "props.a[2].b". An empty path gives an empty string.
std::string format_path(const std::vector<PathSegment>& path) {
  std::string out;
  for (const auto& segment : path) {
    if (segment.is_index) {
      out += fmt::format("[{}]", segment.index);
    } else {
      if (!out.empty()) out += '.';
      out += segment.key;
    }
  }
  return out;
}

// Events of Boost.JSON's parser matched against one record's fields. The
// top-level value is an object (members by key) or an array (fields in
// order); values of known fields are checked and kept, others only skipped.
class RecordHandler {
 public:
  // Boost.JSON's parser reads these limits from its handler; the largest value means none of them
  // cuts a body short.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  explicit RecordHandler(const RecordShape& shape)
      : shape_(shape), values_(shape.fields.size()), seen_(shape.fields.size(), false) {}

  bool on_document_begin(bjson::error_code&) { return true; }
  bool on_document_end(bjson::error_code&) { return true; }

  bool on_object_begin(bjson::error_code& ec) { return open(/*object=*/true, ec); }
  bool on_object_end(std::size_t, bjson::error_code& ec) { return close(ec); }
  bool on_array_begin(bjson::error_code& ec) { return open(/*object=*/false, ec); }
  bool on_array_end(std::size_t, bjson::error_code& ec) { return close(ec); }

  bool on_key_part(bjson::string_view part, std::size_t, bjson::error_code&) {
    if (keeps_text()) text_.append(part.data(), part.size());
    return true;
  }
  // Only the last piece of a key arrives here; earlier pieces are already in text_. At depth 1 the
  // key names a record member, deeper it is held in keys_ until its value is complete.
  bool on_key(bjson::string_view part, std::size_t, bjson::error_code& ec) {
    if (!keeps_text()) return true;
    text_.append(part.data(), part.size());
    std::string key = std::move(text_);
    // A moved-from string has no guaranteed content, and the next key or string appends to text_.
    text_.clear();
    if (depth_ == 1) return member_key(std::move(key), ec);
    keys_.back() = std::move(key);  // inside a kept value
    return true;
  }

  bool on_string_part(bjson::string_view part, std::size_t, bjson::error_code&) {
    if (keeps_text()) text_.append(part.data(), part.size());
    return true;
  }
  bool on_string(bjson::string_view part, std::size_t, bjson::error_code& ec) {
    if (!keeps_text()) return end_skipped_scalar();
    text_.append(part.data(), part.size());
    json::Value value(bjson::string(std::move(text_)));
    text_.clear();
    return scalar(std::move(value), ec);
  }

  bool on_number_part(bjson::string_view part, bjson::error_code&) {
    if (keeps_text()) text_.append(part.data(), part.size());
    return true;
  }
  // The integer is already exact, so the collected digits are not needed; number drops them.
  bool on_int64(std::int64_t v, bjson::string_view, bjson::error_code& ec) { return number(json::Value(v), ec); }
  bool on_uint64(std::uint64_t v, bjson::string_view, bjson::error_code& ec) { return number(json::Value(v), ec); }
  bool on_double(double v, bjson::string_view part, bjson::error_code& ec) {
    if (!keeps_text()) return end_skipped_scalar();
    text_.append(part.data(), part.size());
    // Boost's own conversion misrounds some inputs; the text is exact.
    double exact = 0;
    // If from_chars reports an error, such as a number out of range, the parser's own value v is
    // used.
    const auto r = std::from_chars(text_.data(), text_.data() + text_.size(), exact);
    return number(json::Value(r.ec == std::errc{} ? exact : v), ec);
  }
  bool on_bool(bool v, bjson::error_code& ec) { return scalar(json::Value(v), ec); }
  bool on_null(bjson::error_code& ec) { return scalar(json::Value(nullptr), ec); }
  bool on_comment_part(bjson::string_view, bjson::error_code&) { return true; }
  bool on_comment(bjson::string_view, bjson::error_code&) { return true; }

  Fault fault() const { return fault_; }
  const std::string& message() const { return message_; }
  std::vector<std::optional<json::Value>>& values() { return values_; }

 private:
  enum class Top { None, Object, Array };

  // Strings, keys and numbers are collected except inside skipped members.
  bool keeps_text() const { return skip_depth_ == 0 && !skipping_scalar(); }
  // True between the key of an unknown member and its value. If the value is a container, open
  // swaps this flag for skip_depth_.
  bool skipping_scalar() const { return skipping_ && skip_depth_ == 0; }

  // Records the fault and stops the parser. The error code put in ec is just a stop signal: decode
  // looks at fault_ first and uses message_ instead of the code's own text.
  bool fail(Fault fault, std::string message, bjson::error_code& ec) {
    fault_ = fault;
    message_ = std::move(message);
    ec = bjson::make_error_code(bjson::error::syntax);
    return false;
  }
  // Puts the path in front, as in "component_id: invalid type: integer `5`, expected a string".
  bool fail_at_field(Fault fault, std::string message, bjson::error_code& ec) {
    std::string path = format_path(path_);
    return fail(fault, path.empty() ? std::move(message) : path + ": " + message, ec);
  }

  // Says what was found in a type error. Containers are named by kind alone ("map", "sequence"),
  // so open can pass an empty one before its members have been read.
  static std::string describe(const json::Value& v) {
    switch (v.kind()) {
      case bjson::kind::string: {
        std::string out = "string ";
        json::append_quoted(out, v.get_string());
        return out;
      }
      case bjson::kind::int64:
        return fmt::format("integer `{}`", v.get_int64());
      case bjson::kind::uint64:
        return fmt::format("integer `{}`", v.get_uint64());
      case bjson::kind::double_:
        return fmt::format("floating point `{}`", json::format_double(v.get_double()));
      case bjson::kind::bool_:
        return v.get_bool() ? "boolean `true`" : "boolean `false`";
      case bjson::kind::null:
        return "null";
      case bjson::kind::object:
        return "map";
      case bjson::kind::array:
        return "sequence";
    }
    return "value";
  }

  static std::string_view expected(FieldKind kind) {
    return kind == FieldKind::String ? "a string" : kind == FieldKind::Bool ? "a boolean" : "any value";
  }

  bool wrong_type(const json::Value& found, bjson::error_code& ec) {
    return fail_at_field(Fault::Data,
                         fmt::format("invalid type: {}, expected {}", describe(found), expected(kind())), ec);
  }

  // Needs field_ to be set, by member_key in the object form or by value_begins in the array form.
  FieldKind kind() const { return shape_.fields[field_].kind; }

  // A value of the top level or of a record field begins; false when it
  // cannot be one. `found` describes it for a type error.
  bool value_begins(const json::Value& found, bjson::error_code& ec) {
    // Only scalars get here at depth 0, because open handles a top-level object or array itself.
    if (depth_ == 0) {
      return fail(Fault::Data, fmt::format("invalid type: {}, expected struct {}", describe(found), shape_.name), ec);
    }
    // Elements have no key, so the position picks the field. Nested elements are not counted,
    // since callers come here only while no kept container is open.
    if (top_ == Top::Array) {
      const std::size_t index = elements_++;
      // A surplus element is a Syntax fault and gives 400, whereas too few elements are a Data
      // fault and give 422.
      if (index >= shape_.fields.size()) return fail(Fault::Syntax, "trailing characters", ec);
      field_ = static_cast<int>(index);
      path_.assign(1, PathSegment{"", index, true});
    }
    return true;
  }

  // Matches a member to its field, case-sensitively. A repeated known field is refused even if its
  // first value was null, because seen_ is set by the key and not by the value. Unknown members
  // may repeat, as they are only skipped.
  bool member_key(std::string key, bjson::error_code& ec) {
    for (std::size_t i = 0; i < shape_.fields.size(); ++i) {
      if (shape_.fields[i].name != key) continue;
      if (seen_[i]) return fail(Fault::Data, fmt::format("duplicate field `{}`", key), ec);
      seen_[i] = true;
      field_ = static_cast<int>(i);
      path_.assign(1, PathSegment{std::move(key)});
      return true;
    }
    skipping_ = true;
    return true;
  }

  // Where the builder's next value goes, as a path below the field.
  std::vector<PathSegment> building_path() const {
    // While reading {"props":{"a":[1, the stack holds an object with pending key "a" and an array
    // of size 1, so the next value is at "props.a[1]".
    std::vector<PathSegment> path = path_;
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      if (stack_[i].is_object()) {
        path.push_back(PathSegment{keys_[i]});
      } else {
        path.push_back(PathSegment{"", stack_[i].get_array().size(), true});
      }
    }
    return path;
  }

  // Handles the start of an object or array in three cases: inside or at the start of a skipped
  // value it only counts depth, at the top it chooses the record's form, and otherwise it opens a
  // container of a kept value.
  bool open(bool object, bjson::error_code& ec) {
    if (skip_depth_ > 0 || skipping_scalar()) {
      ++skip_depth_;
      // From here the depth count marks the skipped value; close ends it when the count is back at
      // 0.
      skipping_ = false;
      return true;
    }
    const json::Value shape = object ? json::Value(json::Object()) : json::Value(json::Array());
    if (depth_ == 0) {
      top_ = object ? Top::Object : Top::Array;
      depth_ = 1;
      return true;
    }
    // An empty stack means this container is the field's whole value, so its type is checked.
    // Deeper containers need no check, because only a field of kind Any can hold one.
    if (stack_.empty()) {
      if (!value_begins(shape, ec)) return false;
      if (kind() != FieldKind::Any) return wrong_type(shape, ec);
    }
    // The record itself counts as level 1: at depth_ 126 one more container is allowed, at 127 it
    // is refused. Skipped values do not count here and are bounded by kSkippedNestingLimit.
    if (depth_ + 1 > kBodyNestingLimit) {
      // Taken before the push, so the path names the place where the refused container would have
      // gone.
      path_ = building_path();
      return fail_at_field(Fault::Syntax, "recursion limit exceeded", ec);
    }
    ++depth_;
    stack_.push_back(shape);
    // keys_ grows and shrinks with stack_, so both share one index; an array's entry stays unused.
    keys_.emplace_back();
    return true;
  }

  bool close(bjson::error_code& ec) {
    if (skip_depth_ > 0) {
      if (--skip_depth_ == 0) field_ = -1;
      return true;
    }
    // With nothing being skipped, depth 1 means the record's own bracket closes. Above that there
    // is a kept container on stack_.
    if (depth_ == 1) return record_complete(ec);
    // The container must leave the stack before add, which would otherwise put it into itself
    // rather than its parent.
    json::Value done = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    --depth_;
    return add(std::move(done), ec);
  }

  // Ends a string or floating-point value that was not collected. Inside a skipped container there
  // is no flag to clear, and the depth count goes on until its end.
  bool end_skipped_scalar() {
    text_.clear();
    if (skipping_scalar()) skipping_ = false;
    return true;
  }

  bool number(json::Value v, bjson::error_code& ec) {
    // Digits may have been collected in pieces; left in place they would run into the next key or
    // string.
    text_.clear();
    if (skip_depth_ > 0) return true;
    if (skipping_scalar()) {
      skipping_ = false;
      return true;
    }
    return scalar(std::move(v), ec);
  }

  // The common path for a complete scalar. Directly in a record field it is checked against the
  // field's kind; inside a kept container anything goes.
  bool scalar(json::Value v, bjson::error_code& ec) {
    if (skip_depth_ > 0) return true;
    if (skipping_scalar()) {
      skipping_ = false;
      return true;
    }
    if (stack_.empty()) {
      if (!value_begins(v, ec)) return false;
      // Null passes for a Bool or Any field but not for a String, so "ssr": null is accepted while
      // "component_id": null gives a type error.
      const bool fits = kind() == FieldKind::Any || (kind() == FieldKind::String && v.is_string()) ||
                        (kind() == FieldKind::Bool && (v.is_bool() || v.is_null()));
      if (!fits) return wrong_type(v, ec);
    }
    return add(std::move(v), ec);
  }

  // A complete value: into the open container, or the field's value.
  bool add(json::Value v, bjson::error_code&) {
    if (!stack_.empty()) {
      json::Value& parent = stack_.back();
      if (parent.is_object()) {
        // Inside a kept value a repeated key is no error: the last value wins.
        parent.get_object().insert_or_assign(keys_.back(), std::move(v));
      } else {
        parent.get_array().push_back(std::move(v));
      }
      return true;
    }
    // Null is not stored, so an optional field given as null reads the same as one left out.
    if (!v.is_null()) values_[field_] = std::move(v);
    field_ = -1;
    return true;
  }

  // Runs when the record's closing bracket is read. The array form must supply every field,
  // optional ones included: a one-element RegisterRequest array gives "invalid length 1". The
  // object form asks only for required fields.
  bool record_complete(bjson::error_code& ec) {
    path_.clear();
    if (top_ == Top::Array) {
      if (elements_ < shape_.fields.size()) {
        return fail(Fault::Data,
                    fmt::format("invalid length {}, expected {}", elements_, shape_.length_expectation), ec);
      }
    } else {
      for (std::size_t i = 0; i < shape_.fields.size(); ++i) {
        // Tests whether the key was met, not whether a value was stored.
        if (shape_.fields[i].required && !seen_[i]) {
          return fail(Fault::Data, fmt::format("missing field `{}`", shape_.fields[i].name), ec);
        }
      }
    }
    depth_ = 0;
    return true;
  }

  const RecordShape& shape_;
  std::vector<std::optional<json::Value>> values_;
  std::vector<bool> seen_;
  Top top_ = Top::None;
  std::size_t depth_ = 0;       // open containers of the record and kept values
  std::size_t elements_ = 0;    // array form: elements met
  int field_ = -1;              // the field whose value is being read
  bool skipping_ = false;       // the next value belongs to an unknown member
  std::size_t skip_depth_ = 0;  // open containers of a skipped value
  std::vector<json::Value> stack_;  // open containers of a kept value
  std::vector<std::string> keys_;   // their pending member keys
  std::vector<PathSegment> path_;
  std::string text_;
  Fault fault_ = Fault::None;
  std::string message_;
};

// " at line L column C" for the error at byte `offset` of `body`.
std::string position(std::string_view body, std::size_t offset, bool at_char) {
  offset = std::min(offset, body.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (body[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 0;
  for (std::size_t i = line_start; i < offset; ++i) {
    // UTF-8 continuation bytes are left out, so a character of several bytes is one column.
    if ((static_cast<unsigned char>(body[i]) & 0xC0) != 0x80) ++column;
  }
  if (at_char && offset < body.size()) ++column;
  return fmt::format(" at line {} column {}", line, column);
}

// Runs one body through the parser. On success the result has exactly one entry per field of the
// shape, in its order, and an entry is empty if the field was absent or null.
Result<std::vector<std::optional<json::Value>>, Response> decode(const RecordShape& shape, std::string_view body) {
  bjson::parse_options options;
  options.max_depth = kSkippedNestingLimit;
  bjson::basic_parser<RecordHandler> parser(options, shape);
  bjson::error_code ec;
  // The false says no more input will follow, so a body that breaks off midway is an error. The
  // returned count is where the parser stopped and serves as the error position.
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (!ec) return std::move(parser.handler().values());

  const RecordHandler& handler = parser.handler();
  if (handler.fault() == Fault::Data) {
    return Err(text_answer(status::unprocessable_entity,
                           std::string(kDataPrefix) + handler.message() + position(body, used, false)));
  }
  // The handler's own faults are placed after the bytes consumed; an error of the parser points at
  // the offending character itself.
  std::string detail = handler.fault() == Fault::Syntax ? handler.message() + position(body, used, false)
                                                         : ec.message() + position(body, used, true);
  return Err(text_answer(status::bad_request, std::string(kSyntaxPrefix) + detail));
}

// A component id in a body passes the same check as one in a path.
std::optional<Response> component_id_refusal(std::string_view id) {
  auto problem = component_id_problem(id);
  if (!problem) return std::nullopt;
  return text_answer(status::unprocessable_entity, std::string(kDataPrefix) + "component_id: " + *problem);
}

// Needs a string or nothing. Required string fields are present after a successful decode, so for
// them the empty fallback does not occur.
std::string take_string(std::optional<json::Value>& v) {
  return v ? std::string(v->get_string()) : std::string();
}

// The order is shared with the v[0], v[1] indexes in the read functions and with the array form of
// the body, so reordering a list changes both.
constexpr FieldShape kRegisterFields[] = {
    {"component_id", FieldKind::String, true},
    {"component_code", FieldKind::String, true},
};
constexpr FieldShape kRegisterClientFields[] = {
    {"component_id", FieldKind::String, true},
    {"file_path", FieldKind::String, true},
    {"export_name", FieldKind::String, true},
};
constexpr FieldShape kHmrRegisterFields[] = {
    {"file_path", FieldKind::String, true},
};
constexpr FieldShape kRenderFields[] = {
    {"component_id", FieldKind::String, true},
    {"props", FieldKind::Any, false},
    {"ssr", FieldKind::Bool, false},
};

}  // namespace

bool is_json_media_type(std::string_view content_type) {
  // Anything but tab and printable ASCII refuses the value, even inside a quoted parameter that
  // the parser would step over.
  for (char c : content_type) {
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  auto parsed = parse_media_type(content_type);
  if (!parsed || !ascii_iequal(parsed->first, "application")) return false;
  const std::string_view subtype = parsed->second;
  if (ascii_iequal(subtype, "json")) return true;
  // The size test demands something before the suffix: "problem+json" passes, a bare "+json" does
  // not.
  return subtype.size() > 5 && ascii_iequal(subtype.substr(subtype.size() - 5), "+json");
}

std::optional<Response> json_content_type_refusal(const Message& head) {
  auto field = head.find(beast_http::field::content_type);
  if (field != head.end()) {
    const auto value = field->value();
    if (is_json_media_type(std::string_view(value.data(), value.size()))) return std::nullopt;
  }
  // Reached both when the header is missing and when its value is not JSON.
  return text_answer(status::unsupported_media_type, std::string(kUnsupportedType));
}

Result<RegisterRequest, Response> read_register_request(std::string_view body) {
  static constexpr RecordShape shape{"RegisterRequest", kRegisterFields, "struct RegisterRequest with 2 elements"};
  auto values = decode(shape, body);
  if (!values) return Err(std::move(values).error());
  auto& v = values.value();
  RegisterRequest request{take_string(v[0]), take_string(v[1])};
  // Checked after decoding, so a missing or mistyped field is reported before a bad id. This
  // refusal carries no line and column.
  if (auto refusal = component_id_refusal(request.component_id)) return Err(std::move(*refusal));
  return request;
}

Result<RegisterClientRequest, Response> read_register_client_request(std::string_view body) {
  static constexpr RecordShape shape{"RegisterClientRequest", kRegisterClientFields,
                                   "struct RegisterClientRequest with 3 elements"};
  auto values = decode(shape, body);
  if (!values) return Err(std::move(values).error());
  auto& v = values.value();
  RegisterClientRequest request{take_string(v[0]), take_string(v[1]), take_string(v[2])};
  if (auto refusal = component_id_refusal(request.component_id)) return Err(std::move(*refusal));
  return request;
}

Result<HmrRegisterRequest, Response> read_hmr_register_request(std::string_view body) {
  static constexpr RecordShape shape{"HmrRegisterRequest", kHmrRegisterFields,
                                   "struct HmrRegisterRequest with 1 element"};
  auto values = decode(shape, body);
  if (!values) return Err(std::move(values).error());
  return HmrRegisterRequest{take_string(values.value()[0])};
}

Result<RenderRequest, Response> read_render_request(std::string_view body) {
  static constexpr RecordShape shape{"RenderRequest", kRenderFields, "struct RenderRequest with 3 elements"};
  auto values = decode(shape, body);
  if (!values) return Err(std::move(values).error());
  auto& v = values.value();
  RenderRequest request{take_string(v[0]), std::move(v[1]), std::nullopt};
  // The handler lets only booleans and null through for this field, and null is not stored, so a
  // present value is a boolean.
  if (v[2]) request.ssr = v[2]->get_bool();
  if (auto refusal = component_id_refusal(request.component_id)) return Err(std::move(*refusal));
  return request;
}

}  // namespace kelp::http
