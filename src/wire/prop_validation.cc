/*
 * Copies props for the wire, putting null where a value cannot be sent, and logs what was
 * rejected. validate_rsc_props runs validate_prop_value on each top-level prop, with one error
 * list shared by them all. The recursion keeps a stack of the arrays and objects it is inside,
 * which is how it notices a cycle. A rejected nested value turns to null within its parent, so the
 * caller sees a failure only when the prop's own value is rejected.
 */
#include "wire/prop_validation.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/log.h"

namespace kelp::wire {
namespace {

constexpr std::string_view kTarget = "kelp::rsc::serializer";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Lengths are UTF-8 byte counts; markup and long texts are never taken for code.
bool looks_like_function(std::string_view s) {
  // A 500-byte text is still examined, a 501-byte one is not; "function f() { return a < b; }"
  // passes as text because of its '<'.
  if (contains(s, "<") || contains(s, "&lt;") || s.size() > 500) return false;
  if (s.starts_with("function") && contains(s, "(") && contains(s, ")")) return true;
  // Catches short arrow functions such as "(x) => x"; at 100 bytes or more this test no longer
  // applies.
  if (s.starts_with("(") && contains(s, "=>") && s.size() <= 99) return true;
  return s.starts_with("async function") && contains(s, "(");
}

// The error is both stored and returned: callers in the recursion swap the returned one for null,
// so the list is what preserves it.
Result<json::Value, PropValidationError> fail(std::vector<PropValidationError>& errors, std::string_view path,
                                              ValidationErrorType type, std::string message) {
  PropValidationError e{std::string(path), type, std::move(message)};
  errors.push_back(e);
  return Err(std::move(e));
}

void append_debug_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and fall under the
    // control-character test; they pass through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  out += '"';
}

}  // namespace

std::string_view to_string(ValidationErrorType type) {
  switch (type) {
    case ValidationErrorType::NonSerializable: return "NonSerializable";
    case ValidationErrorType::CircularReference: return "CircularReference";
    case ValidationErrorType::FunctionFound: return "FunctionFound";
    case ValidationErrorType::UnsupportedType: return "UnsupportedType";
  }
  // Reached only by a value outside the enumerators.
  return "UnsupportedType";
}

std::string debug_form(const std::vector<PropValidationError>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += "PropValidationError { field_path: ";
    append_debug_quoted(out, errors[i].field_path);
    out += ", error_type: ";
    out += to_string(errors[i].error_type);
    out += ", message: ";
    append_debug_quoted(out, errors[i].message);
    out += " }";
  }
  out += ']';
  return out;
}

Result<json::Value, PropValidationError> validate_prop_value(std::string_view path, const json::Value& value,
                                                             VisitedSet& visited,
                                                             std::vector<PropValidationError>& errors) {
  // Compares addresses, not contents, and only against the containers now open, so two equal
  // siblings are no cycle.
  if ((value.is_array() || value.is_object()) &&
      std::find(visited.begin(), visited.end(), &value) != visited.end()) {
    return fail(errors, path, ValidationErrorType::CircularReference,
                fmt::format("Circular reference detected in prop '{}'", path));
  }
  if (value.is_string()) {
    std::string_view s = value.get_string();
    if (looks_like_function(s)) {
      return fail(errors, path, ValidationErrorType::FunctionFound,
                  fmt::format("Functions are not serializable in RSC props: '{}'", path));
    }
    // Runs after the function test, so a string matching both is reported as FunctionFound.
    if (contains(s, "Symbol(") || contains(s, "Object [object")) {
      return fail(errors, path, ValidationErrorType::NonSerializable,
                  fmt::format("Non-serializable content detected in prop '{}': {}", path, s));
    }
    return value;
  }
  if (value.is_array()) {
    visited.push_back(&value);
    json::Array out;
    out.reserve(value.get_array().size());
    std::size_t index = 0;
    for (const json::Value& item : value.get_array()) {
      auto v = validate_prop_value(fmt::format("{}[{}]", path, index++), item, visited, errors);
      // A rejected item leaves null in its place to keep later indexes right: [1, "() => x", 3]
      // becomes [1, null, 3].
      out.push_back(v ? std::move(v).value() : json::Value(nullptr));
    }
    // Nested failures do not return early, so this pop matches the push above and the stack again
    // holds only enclosing containers.
    visited.pop_back();
    return json::Value(std::move(out));
  }
  if (value.is_object()) {
    visited.push_back(&value);
    json::Object out;
    out.reserve(value.get_object().size());
    for (const auto& member : value.get_object()) {
      // Paths grow as "items[0].onClick"; with an empty path the member name stands alone.
      std::string member_path =
          path.empty() ? std::string(member.key()) : fmt::format("{}.{}", path, std::string_view(member.key()));
      auto v = validate_prop_value(member_path, member.value(), visited, errors);
      out.insert_or_assign(member.key(), v ? std::move(v).value() : json::Value(nullptr));
    }
    visited.pop_back();
    return json::Value(std::move(out));
  }
  // Numbers, booleans and null need no check.
  return value;
}

PropsMap validate_rsc_props(const PropsMap& props) {
  PropsMap result;
  result.reserve(props.size());
  std::vector<PropValidationError> errors;
  VisitedSet visited;
  for (const auto& prop : props) {
    auto v = validate_prop_value(prop.key(), prop.value(), visited, errors);
    if (v) {
      result.insert_or_assign(prop.key(), std::move(v).value());
    } else {
      // The list carries over between props, so this text also includes errors from props handled
      // earlier.
      log::error(kTarget, "[RSC] Prop validation error for '{}': {}", std::string_view(prop.key()),
                 debug_form(errors));
      result.insert_or_assign(prop.key(), nullptr);
    }
    visited.clear();
  }
  // Failures inside arrays and objects leave `v` successful, so a prop with only those is first
  // reported here.
  if (!errors.empty()) {
    log::error(kTarget, "[RSC] Props validation completed with {} errors", errors.size());
    for (const auto& e : errors) log::error(kTarget, "[RSC] Validation error: {} - {}", e.field_path, e.message);
  }
  return result;
}

}  // namespace kelp::wire
