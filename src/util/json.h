// The project's one JSON module: Boost.JSON values (objects keep insertion
// order) with our own compact writer and parser.
//
// The writer exists because Boost.JSON 1.81 prints 100.0 as 1E2; ours prints
// integers as integers and doubles in their shortest round-trip form with
// ".0" on integral values. The parser exists because 1.81 rounds some
// doubles wrongly and reports no error position.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "util/result.h"

namespace kelp::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;

// Nesting deeper than this (arrays and objects) is rejected by parse().
inline constexpr std::size_t kMaxDepth = 256;

struct ParseError {
  std::string message;  // e.g. "expected value"
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, in characters

  // "expected value at line 1 column 5"
  std::string to_string() const;
};

// Parses one JSON text (surrounding whitespace allowed). Numbers without a
// fraction or exponent become int64 (uint64 when too large for int64);
// others become doubles, correctly rounded. A repeated object key keeps its
// first position and its last value. Lone surrogate escapes become U+FFFD.
Result<Value, ParseError> parse(std::string_view text);
// The same with another nesting limit.
Result<Value, ParseError> parse(std::string_view text, std::size_t max_depth);
// The same with the values allocated from `storage`, such as an arena for a
// large document that is read once.
Result<Value, ParseError> parse(std::string_view text, std::size_t max_depth, boost::json::storage_ptr storage);

// Compact JSON: no whitespace, object members in stored order. NaN and
// infinities are written as null; invalid UTF-8 in strings as U+FFFD.
std::string to_string(const Value& value);
void append(std::string& out, const Value& value);
void append(std::string& out, const Object& object);

// Appends `s` as a quoted JSON string literal.
void append_quoted(std::string& out, std::string_view s);

// Shortest text that reads back as `d` ("100.0", "0.1", "1e100", "1.5e-7").
// Non-finite values give "null".
std::string format_double(double d);
void append_double(std::string& out, double d);

}  // namespace kelp::json
