/*
 * Turns a JSON text into a flat list of entries in reading order, then answers lookups and writes
 * values back from that list and the text. Nested containers are indexed with an explicit stack
 * instead of recursion. A container's entry is added where it opens and its `next` is filled in
 * when it closes, so a reader can hop over it whole. For {"a":[1,2],"b":3} the entries are 0
 * object, 1 key a, 2 array, 3 and 4 its items, 5 key b, 6 the value 3. Strings with escapes are
 * decoded through parse() whenever their value is needed.
 */
#include "util/json_tape.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <system_error>

#include "util/json.h"
#include "util/json_lex.h"
#include "util/utf8.h"

namespace kelp::json {
namespace {

using Kind = TapeEntry::Kind;

// Appends to the caller's `entries` and serves one run. After a false return the entries are
// incomplete and must be dropped.
class Indexer {
 public:
  Indexer(std::string_view text, std::size_t max_depth, std::vector<TapeEntry>& entries)
      : text_(text), max_depth_(max_depth), entries_(entries) {}

  bool run() {
    // Entries hold offsets and sizes as 32-bit numbers, so a longer text cannot be described.
    if (text_.size() >= UINT32_MAX) return false;
    for (;;) {
      skip_ws();
      if (at_end()) return false;
      const char c = text_[pos_];
      if (c == '[' || c == '{') {
        // Allows as many levels as the parser does: with a maximum of 2, "[[1]]" passes and a
        // third level is refused.
        if (open_.size() >= max_depth_) return false;
        // Size and `next` are provisional until close(); the entry has to exist now, so that it
        // precedes what it holds.
        open_.push_back(push(c == '[' ? Kind::Array : Kind::Object, pos_, 0));
        starts_.push_back(pos_++);
        skip_ws();
        if (at_end()) return false;
        if (text_[pos_] == (c == '[' ? ']' : '}')) {
          ++pos_;
          close();
        } else if (!start_member()) {
          return false;
        } else {
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: the next member, the end of containers, or the end.
      for (;;) {
        skip_ws();
        if (open_.empty()) return at_end();
        if (at_end()) return false;
        const bool array = entries_[open_.back()].kind == Kind::Array;
        const char d = text_[pos_++];
        if (d == ',') {
          if (!start_member()) return false;
          break;
        }
        if (d != (array ? ']' : '}')) return false;
        // The count is final here and the members' own `next` values are set, which is what
        // unique_keys() walks by.
        if (!array && !unique_keys(open_.back())) return false;
        close();
      }
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  void skip_ws() { pos_ = json::skip_ws(text_, pos_); }

  // `next` starts as i + 1, which is already right for a value that holds nothing.
  std::uint32_t push(Kind kind, std::size_t begin, std::size_t size, bool escaped = false) {
    const auto i = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(
        TapeEntry{kind, escaped, i + 1, 0, static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(size)});
    return i;
  }

  void close() {
    TapeEntry& e = entries_[open_.back()];
    e.next = static_cast<std::uint32_t>(entries_.size());
    e.begin = static_cast<std::uint32_t>(starts_.back());
    e.size = static_cast<std::uint32_t>(pos_ - starts_.back());
    open_.pop_back();
    starts_.pop_back();
  }

  // Counts the next item of the open container; an object's key is read
  // with its ':' here, so what follows is a value either way.
  bool start_member() {
    // `e` must not be used after string(), which adds the key's entry and may move the whole
    // vector.
    TapeEntry& e = entries_[open_.back()];
    ++e.count;
    if (e.kind == Kind::Array) return true;
    skip_ws();
    if (at_end() || text_[pos_] != '"' || !string()) return false;
    skip_ws();
    if (at_end() || text_[pos_] != ':') return false;
    ++pos_;
    return true;
  }

  // A repeated key would keep only one member; such objects are left to the parser.
  bool unique_keys(std::uint32_t object) {
    keys_.clear();
    decoded_.clear();
    // The value follows its key at k + 1, and that value's `next` is the following key, so keys of
    // nested objects are not compared.
    for (std::uint32_t k = object + 1, n = 0; n < entries_[object].count; ++n, k = entries_[k + 1].next) {
      const TapeEntry& key = entries_[k];
      if (key.escaped) {
        // Rare: compared by value, which the parser gives.
        decoded_.push_back(std::string(parse(text_.substr(key.begin - 1, key.size + 2))->get_string()));
      } else {
        keys_.push_back(text_.substr(key.begin, key.size));
      }
    }
    for (const std::string& key : decoded_) keys_.push_back(key);
    if (keys_.size() <= 16) {
      for (std::size_t i = 0; i < keys_.size(); ++i)
        for (std::size_t j = i + 1; j < keys_.size(); ++j)
          if (keys_[i] == keys_[j]) return false;
      return true;
    }
    std::sort(keys_.begin(), keys_.end());
    return std::adjacent_find(keys_.begin(), keys_.end()) == keys_.end();
  }

  bool scalar() {
    switch (text_[pos_]) {
      case '"': return string();
      case 't': return literal("true", Kind::True);
      case 'f': return literal("false", Kind::False);
      case 'n': return literal("null", Kind::Null);
      default: return number();
    }
  }

  bool literal(std::string_view word, Kind kind) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    push(kind, pos_ - word.size(), word.size());
    return true;
  }

  bool string() {
    const std::size_t begin = ++pos_;
    bool escaped = false;
    for (;;) {
      pos_ = skip_plain(text_, pos_);
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (text_.size() - pos_ < 2) return false;
        const char e = text_[pos_ + 1];
        if (e == 'u') {
          // Surrogate pairing is not checked, since the parser replaces a lone surrogate rather
          // than failing.
          if (read_hex4(text_, pos_ + 2) < 0) return false;
          pos_ += 6;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          pos_ += 2;
        } else {
          return false;
        }
        continue;
      }
      const std::size_t len = utf8::sequence_length(text_, pos_);
      if (len == 0) return false;
      pos_ += len;
    }
    push(Kind::String, begin, pos_ - begin, escaped);
    ++pos_;
    return true;
  }

  // Integers of up to 18 digits are written back as they are; others that
  // read back differently (-0, larger integers) are left to the parser.
  bool number() {
    const std::size_t start = pos_;
    const NumberToken token = scan_number(text_, pos_);
    pos_ = token.end;
    if (!token.ok) return false;
    const std::string_view num = text_.substr(start, pos_ - start);
    if (token.integral) {
      if (token.whole_digits > 18 || num == "-0") return false;
      push(Kind::Integer, start, num.size());
      return true;
    }
    double d;
    // Converted just to refuse what is out of double range; the entry keeps the text, and append()
    // converts again.
    if (std::from_chars(num.data(), num.data() + num.size(), d).ec != std::errc{}) return false;
    push(Kind::Double, start, num.size());
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t max_depth_;
  std::vector<TapeEntry>& entries_;
  // Entry indexes of the open containers, innermost last; starts_ runs parallel with their text
  // offsets.
  std::vector<std::uint32_t> open_;
  std::vector<std::size_t> starts_;
  std::vector<std::string_view> keys_;
  std::deque<std::string> decoded_;  // stable, as keys_ views them
};

}  // namespace

std::optional<Tape> Tape::index(std::string_view text, std::size_t max_depth) {
  Tape tape;
  tape.text_ = text;
  // About one value in every six bytes of a compact tree.
  tape.entries_.reserve(text.size() / 6 + 8);
  if (!Indexer(text, max_depth, tape.entries_).run()) return std::nullopt;
  return tape;
}

std::string Tape::string(std::uint32_t i) const {
  const TapeEntry& e = entries_[i];
  if (!e.escaped) return std::string(text(i));
  // The text was checked when indexed, so the parser reads it.
  const std::string_view quoted = text_.substr(e.begin - 1, e.size + 2);
  return std::string(parse(quoted)->get_string());
}

bool Tape::string_is(std::uint32_t i, std::string_view s) const {
  const TapeEntry& e = entries_[i];
  return e.escaped ? string(i) == s : text(i) == s;
}

// Compares keys in order, so the cost grows with the number of members. In {"a":[1,2],"b":3},
// looking up b goes from key 1 to entries_[2].next = 5 and returns 6. Entry `i` must be an object.
std::uint32_t Tape::member(std::uint32_t i, std::string_view key) const {
  for (std::uint32_t k = i + 1, n = 0; n < entries_[i].count; ++n, k = entries_[k + 1].next)
    if (string_is(k, key)) return k + 1;
  return 0;
}

// Each step hops over one whole item: in [[1,2],3], item 1 is reached from entry 1 through its
// `next`, 4.
std::uint32_t Tape::item(std::uint32_t i, std::uint32_t n) const {
  std::uint32_t k = i + 1;
  while (n--) k = entries_[k].next;
  return k;
}

void Tape::append_string(std::string& out, std::uint32_t i) const {
  const TapeEntry& e = entries_[i];
  if (e.escaped) return append_quoted(out, string(i));
  // Checked when indexed: no byte in it needs writing differently.
  out += '"';
  out.append(text(i));
  out += '"';
}

// Recurses once per nesting level, so the depth given to index() bounds the call stack. Whitespace
// between tokens is in no scalar entry and is dropped.
void Tape::append(std::string& out, std::uint32_t i) const {
  const TapeEntry& e = entries_[i];
  switch (e.kind) {
    case Kind::Null: out += "null"; return;
    case Kind::True: out += "true"; return;
    case Kind::False: out += "false"; return;
    case Kind::Integer: out.append(text(i)); return;
    case Kind::Double: {
      double d = 0;
      const std::string_view num = text(i);
      std::from_chars(num.data(), num.data() + num.size(), d);
      return append_double(out, d);
    }
    case Kind::String: return append_string(out, i);
    case Kind::Array: {
      out += '[';
      for (std::uint32_t k = i + 1, n = 0; n < e.count; ++n, k = entries_[k].next) {
        if (n) out += ',';
        append(out, k);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      // Steps by the value's `next`, as a key's own `next` is only its value.
      for (std::uint32_t k = i + 1, n = 0; n < e.count; ++n, k = entries_[k + 1].next) {
        if (n) out += ',';
        append_string(out, k);
        out += ':';
        append(out, k + 1);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace kelp::json
