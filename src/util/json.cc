/*
 * Serialises JSON values by appending to one string that the caller owns, so nested values need no
 * temporaries. Writing switches on the value's kind and recurses through arrays and objects, while
 * strings and member keys share one quoting routine. Doubles are split into digits and exponent
 * and laid out again by hand, which keeps them distinguishable from integers.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "util/json_lex.h"
#include "util/utf8.h"

namespace kelp::json {
namespace {

template <class Int>
void append_integer(std::string& out, Int n) {
  // A 64-bit integer takes at most 20 characters, sign included, so the conversion cannot run out
  // of room and its error code needs no check.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace

std::string ParseError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // Scientific form gives the shortest round-trip digits: "-1.5e-07".
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  const bool negative = sci[0] == '-';
  // The shortest round-trip form of a double has at most 17 significant digits.
  char digits_buf[24];
  std::size_t k_size = 0;
  for (char c : sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0))) {
    if (c != '.') digits_buf[k_size++] = c;
  }
  const std::string_view digits(digits_buf, k_size);
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a leading minus but not a plus; with the plus left in, exp would stay 0.
  if (exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  if (negative) out += '-';
  const int k = static_cast<int>(digits.size());
  // 1500.0 has digits "15" and point 4, giving "1500.0"; 12.5 has "125" and point 2, giving
  // "12.5"; 0.05 has "5" and point -1, so one zero follows "0.".
  const int point = exp + 1;  // position of the decimal point within digits
  // 1e20 is still written out in full, 1e21 is not; 1e-6 becomes "0.000001", 1e-7 stays "1e-7".
  if (exp >= 21 || exp <= -7) {
    // Exponent thresholds follow JavaScript's number-to-text rules.
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits.substr(1));
    }
    out += 'e';
    // Writing the number afresh drops the padding: "e-07" becomes "e-7".
    append_integer(out, exp);
  } else if (k <= point) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - k), '0');
    out += ".0";
  } else if (point > 0) {
    out.append(digits.substr(0, static_cast<std::size_t>(point)));
    out += '.';
    out.append(digits.substr(static_cast<std::size_t>(point)));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  }
}

std::string format_double(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  std::size_t run = 0;  // start of the bytes that are copied as they are
  for (;;) {
    i = skip_plain(s, i);
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (const std::size_t len = utf8::sequence_length(s, i)) {
        // A well-formed sequence stays part of the current run, so run does not move and the bytes
        // are copied later in one go.
        i += len;
        continue;
      }
    }
    // Flushes everything before the byte that needs replacing.
    out.append(s, run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x80) {
          out += utf8::kReplacement;
        } else {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        }
    }
    // Only one byte is consumed, so after a malformed one scanning resumes at the very next byte.
    run = ++i;
  }
  out.append(s, run, i - run);
  out += '"';
}

void append(std::string& out, const Value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      append_integer(out, value.get_int64());
      break;
    case boost::json::kind::uint64:
      append_integer(out, value.get_uint64());
      break;
    case boost::json::kind::double_:
      append_double(out, value.get_double());
      break;
    case boost::json::kind::string:
      append_quoted(out, value.get_string());
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const Value& item : value.get_array()) {
        if (!first) out += ',';
        first = false;
        append(out, item);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object:
      append(out, value.get_object());
      break;
  }
}

// Values of object kind end up here too, so both overloads give the same text; an empty object
// gives "{}".
void append(std::string& out, const Object& object) {
  out += '{';
  bool first = true;
  for (const auto& member : object) {
    if (!first) out += ',';
    first = false;
    append_quoted(out, member.key());
    out += ':';
    append(out, member.value());
  }
  out += '}';
}

std::string to_string(const Value& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace kelp::json
