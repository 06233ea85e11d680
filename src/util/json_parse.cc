// Recursive-descent JSON reader producing Boost.JSON values. Values are
// gathered on a value stack, so each array and object is allocated once at
// its final size and plain strings are copied once, straight from the text.
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include <boost/json/value_stack.hpp>

#include "util/json.h"
#include "util/json_lex.h"
#include "util/utf8.h"

namespace kelp::json {
namespace {


// For a valid JSON number whose value lies beyond double range: true when it
// is too large (becomes an infinity), false when too small (becomes zero).
bool overflows(std::string_view num) {
  // from_chars() reports both kinds of range error with one code, so the direction comes from the
  // decimal exponent of the first non-zero digit. A value out of double range is far from 1, so
  // the sign settles it: 1e400 gives 0 + 400, true; 0.001e-400 gives -3 - 400, false.
  if (num[0] == '-') num.remove_prefix(1);
  const std::size_t e = num.find_first_of("eE");
  const std::string_view mantissa = num.substr(0, e);
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view exp_text = num.substr(e + 1);
    if (exp_text[0] == '+') exp_text.remove_prefix(1);
    const auto r = std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    // An exponent too long even for long long is taken to outweigh the mantissa, so its sign alone
    // decides.
    if (r.ec == std::errc::result_out_of_range) return exp_text[0] != '-';
  }
  // Decimal magnitude of the mantissa: position of its first non-zero digit.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  // Counts places from the first non-zero digit to the point: 123.4 has first 0 and point 3,
  // giving 2; 0.001 has first 4 and point 1, giving -3.
  const long long magnitude = first < point ? static_cast<long long>(point - first - 1)
                                            : -static_cast<long long>(first - point);
  return magnitude + exp > 0;
}

// Holds the state of one parse; run() works once per object, since pos_ and depth_ are not
// rewound. Each reading method starts with pos_ on the first character of its construct and, on
// success, leaves it just past the last. On failure it records an error and returns false, and
// callers return at once, so the first error is the one reported.
class Parser {
 public:
  Parser(std::string_view text, std::size_t max_depth, boost::json::storage_ptr storage)
      : text_(text), max_depth_(max_depth), storage_(std::move(storage)) {}

  // Success leaves exactly one value on the stack, as release() requires. Only whitespace may
  // follow it: "1 2" fails with the offset of the 2.
  Result<Value, ParseError> run() {
    stack_.reset(storage_);
    skip_ws();
    if (parse_value()) {
      skip_ws();
      if (pos_ == text_.size()) return stack_.release();
      fail("trailing characters", pos_);
    }
    return Err(error_at(error_message_, error_offset_));
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  void skip_ws() { pos_ = json::skip_ws(text_, pos_); }

  bool fail(const char* message, std::size_t offset) {
    error_message_ = message;
    error_offset_ = offset;
    return false;
  }

  bool fail_unexpected(const char* message) {
    return at_end() ? fail("unexpected end of input", pos_) : fail(message, pos_);
  }

  ParseError error_at(std::string message, std::size_t offset) const {
    ParseError err{std::move(message), 1, 1};
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
      if (text_[i] == '\n') {
        ++err.line;
        line_start = i + 1;
      }
    }
    for (std::size_t i = line_start; i < offset; ++i) {
      // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so the column counts code
      // points, not bytes.
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++err.column;
    }
    return err;
  }

  // On success exactly one value has been added to the stack; the counts given to push_array() and
  // push_object() rely on this.
  bool parse_value() {
    if (at_end()) return fail("unexpected end of input", pos_);
    switch (text_[pos_]) {
      case '{': return parse_object();
      case '[': return parse_array();
      case '"': {
        std::string_view s;
        if (!parse_string(s)) return false;
        stack_.push_string(s);
        return true;
      }
      case 't':
        if (!parse_literal("true")) return false;
        stack_.push_bool(true);
        return true;
      case 'f':
        if (!parse_literal("false")) return false;
        stack_.push_bool(false);
        return true;
      case 'n':
        if (!parse_literal("null")) return false;
        stack_.push_null();
        return true;
      default:
        if (text_[pos_] == '-' || is_digit(text_[pos_])) return parse_number();
        return fail("expected value", pos_);
    }
  }

  bool parse_literal(std::string_view word) {
    const std::string_view rest = text_.substr(pos_, word.size());
    if (rest != word) {
      // A rest that is a proper prefix of the word means the text was cut short: "tru" is an
      // unexpected end, "trux" an expected value.
      if (word.starts_with(rest)) return fail("unexpected end of input", text_.size());
      return fail("expected value", pos_);
    }
    pos_ += word.size();
    return true;
  }

  bool enter() {
    // The limit also bounds the recursion through parse_value(). With a maximum of 2, "[[1]]"
    // passes and "[[[1]]]" fails at the third bracket, before pos_ moves.
    if (++depth_ > max_depth_) return fail("nesting too deep", pos_);
    ++pos_;
    return true;
  }

  bool parse_array() {
    if (!enter()) return false;
    std::size_t n = 0;
    skip_ws();
    // The empty array is accepted only here, ahead of the loop; after a comma a value must follow,
    // so "[1,]" fails at the bracket.
    if (!at_end() && text_[pos_] == ']') {
      ++pos_;
    } else {
      for (;;) {
        skip_ws();
        if (!parse_value()) return false;
        ++n;
        skip_ws();
        if (at_end() || (text_[pos_] != ',' && text_[pos_] != ']')) {
          return fail_unexpected("expected ',' or ']'");
        }
        if (text_[pos_++] == ']') break;
      }
    }
    --depth_;
    stack_.push_array(n);
    return true;
  }

  // A repeated key keeps its first position and its last value.
  bool parse_object() {
    if (!enter()) return false;
    std::size_t n = 0;
    skip_ws();
    if (!at_end() && text_[pos_] == '}') {
      ++pos_;
    } else {
      for (;;) {
        skip_ws();
        if (at_end() || text_[pos_] != '"') return fail_unexpected("expected string key");
        std::string_view key;
        if (!parse_string(key)) return false;
        // The key goes on the stack before the value is read, since an escaped key is a view of
        // scratch_, which a string inside the value may overwrite.
        stack_.push_key(key);
        skip_ws();
        if (at_end() || text_[pos_] != ':') return fail_unexpected("expected ':'");
        ++pos_;
        skip_ws();
        if (!parse_value()) return false;
        ++n;
        skip_ws();
        if (at_end() || (text_[pos_] != ',' && text_[pos_] != '}')) {
          return fail_unexpected("expected ',' or '}'");
        }
        if (text_[pos_++] == '}') break;
      }
    }
    --depth_;
    stack_.push_object(n);
    return true;
  }


  // The string's text: a view of the input when it holds no escape, else
  // of the decoded copy, valid until the next string is read.
  bool parse_string(std::string_view& text) {
    // The opening quote's offset is kept so that an unterminated string is reported where it
    // starts, not at the end of the text.
    const std::size_t open = pos_++;
    const std::size_t begin = pos_;
    for (;;) {
      pos_ = skip_plain(text_, pos_);
      if (at_end() || static_cast<unsigned char>(text_[pos_]) < 0x80) break;
      const std::size_t len = utf8::sequence_length(text_, pos_);
      if (len == 0) return fail("invalid UTF-8", pos_);
      pos_ += len;
    }
    if (pos_ < text_.size() && text_[pos_] == '"') {
      text = text_.substr(begin, pos_ - begin);
      ++pos_;
      return true;
    }
    // The scan stopped at a backslash, a control character or the end. What it passed is already
    // checked, so that part is copied and decode_string() carries on from pos_, reporting an error
    // in the latter two cases.
    scratch_.assign(text_, begin, pos_ - begin);
    if (!decode_string(scratch_, open)) return false;
    text = scratch_;
    return true;
  }

  bool decode_string(std::string& out, std::size_t open) {
    for (;;) {
      const std::size_t run = pos_;
      pos_ = skip_plain(text_, pos_);
      out.append(text_, run, pos_ - run);
      if (at_end()) return fail("unterminated string", open);
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("control character in string", pos_);
      if (c >= 0x80) {
        const std::size_t len = utf8::sequence_length(text_, pos_);
        if (len == 0) return fail("invalid UTF-8", pos_);
        out.append(text_, pos_, len);
        pos_ += len;
        continue;
      }
      if (!parse_escape(out)) return false;
    }
  }

  bool parse_escape(std::string& out) {
    const std::size_t backslash = pos_++;
    if (at_end()) return fail("unexpected end of input", pos_);
    const char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return fail("invalid escape", backslash);
    }
    const int unit = read_hex4(text_, pos_);
    if (unit < 0) return fail("invalid \\u escape", backslash);
    pos_ += 4;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate joins the low surrogate escape right after it.
      if (text_.substr(pos_, 2) == "\\u") {
        const int low = read_hex4(text_, pos_ + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          pos_ += 6;
          utf8::append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          return true;
        }
      }
      out += utf8::kReplacement;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += utf8::kReplacement;
    } else {
      utf8::append_code_point(out, static_cast<char32_t>(unit));
    }
    return true;
  }

  bool parse_number() {
    const std::size_t start = pos_;
    const NumberToken token = scan_number(text_, pos_);
    pos_ = token.end;
    if (!token.ok) return fail_unexpected("invalid number");
    const bool negative = token.negative;
    const bool integral = token.integral;
    const std::string_view num = text_.substr(start, pos_ - start);
    const char* first = num.data();
    const char* last = num.data() + num.size();

    // -0 is kept out of both integer branches, as an int64 has no negative zero; it ends as the
    // double -0.0.
    if (integral && num.size() - negative <= 18 && num != "-0") {
      // Eighteen digits always fit.
      std::int64_t i = 0;
      for (const char* p = first + negative; p != last; ++p) i = i * 10 + (*p - '0');
      stack_.push_int64(negative ? -i : i);
      return true;
    }
    // From 19 digits on, the types are tried in turn: 9223372036854775807 fits int64,
    // 9223372036854775808 needs uint64, and 18446744073709551616 falls through to double.
    if (integral && num != "-0") {
      std::int64_t i = 0;
      if (std::from_chars(first, last, i).ec == std::errc{}) {
        stack_.push_int64(i);
        return true;
      }
      std::uint64_t u = 0;
      if (!negative && std::from_chars(first, last, u).ec == std::errc{}) {
        stack_.push_uint64(u);
        return true;
      }
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    // from_chars() leaves d unchanged on a range error, so the result is built here from the
    // magnitude and then given the sign: -1e400 becomes minus infinity.
    if (r.ec == std::errc::result_out_of_range) {
      d = overflows(num) ? std::numeric_limits<double>::infinity() : 0.0;
      if (negative) d = -d;
    }
    stack_.push_double(d);
    return true;
  }

  boost::json::value_stack stack_;
  std::string scratch_;
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::string error_message_;
  std::size_t error_offset_ = 0;
  boost::json::storage_ptr storage_;
};

}  // namespace

Result<Value, ParseError> parse(std::string_view text) { return Parser(text, kMaxDepth, {}).run(); }

Result<Value, ParseError> parse(std::string_view text, std::size_t max_depth) {
  return Parser(text, max_depth, {}).run();
}

// The result's memory comes from `storage`; a resource that the pointer does not own must outlive
// the value.
Result<Value, ParseError> parse(std::string_view text, std::size_t max_depth, boost::json::storage_ptr storage) {
  return Parser(text, max_depth, std::move(storage)).run();
}

}  // namespace kelp::json
