// A flat index of a JSON text's values, made in one pass with no allocation
// per value: for reading a large text once and writing parts of it again
// without building values. It accepts only what parse() accepts; a text it
// refuses, or one it cannot index faithfully, is left to parse().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelp::json {

struct TapeEntry {
  enum class Kind : std::uint8_t { Null, True, False, Integer, Double, String, Array, Object };
  Kind kind;
  bool escaped = false;     // String: holds escapes, so its text is not its value
  std::uint32_t next = 0;   // index of the entry after this value and all it holds
  std::uint32_t count = 0;  // Array: items; Object: members (each a key entry, then its value)
  // Where the value is written: a string between its quotes, a number,
  // array or object whole.
  std::uint32_t begin = 0;
  std::uint32_t size = 0;
};

class Tape {
 public:
  // Indexes `text`, which must outlive the tape; nullopt when parse() would refuse it or read it into
  // something the tape does not show as written (a repeated key, an integer
  // beyond 18 digits, -0, a number beyond double range).
  static std::optional<Tape> index(std::string_view text, std::size_t max_depth);

  const TapeEntry& operator[](std::uint32_t i) const { return entries_[i]; }
  std::string_view text(std::uint32_t i) const { return text_.substr(entries_[i].begin, entries_[i].size); }

  // The value of a string entry (keys included).
  std::string string(std::uint32_t i) const;
  // True when string entry `i` holds exactly `s`.
  bool string_is(std::uint32_t i, std::string_view s) const;
  // The value of member `key` of object entry `i`, or 0 (the root is never a member).
  std::uint32_t member(std::uint32_t i, std::string_view key) const;
  // Item `n` of array entry `i` (n < count).
  std::uint32_t item(std::uint32_t i, std::uint32_t n) const;

  // Appends the value at `i` as append() writes the parsed value.
  void append(std::string& out, std::uint32_t i) const;
  // Appends string entry `i` as append_quoted() writes its value.
  void append_string(std::string& out, std::uint32_t i) const;

 private:
  std::string_view text_;  // not owned
  std::vector<TapeEntry> entries_;
};

}  // namespace kelp::json
