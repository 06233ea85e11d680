/*
 * Turns ".env" text into key and value pairs and puts them into the process environment.
 * load_dotenv walks up from the working directory to the nearest file, reads it whole and hands
 * the text to a single-pass Parser, whose helpers share one cursor and one line count. The first
 * bad line ends the parse with an error and no entries, so the environment is touched only after
 * the whole text has been accepted.
 */
#include "server/dotenv.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace kelp {
namespace {

// A carriage return counts as blank so that CRLF line ends leave no stray byte on a bare value; a
// newline does not, because it ends the entry.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
// The cast matters: std::isalpha is undefined for a negative char, which a non-ASCII byte can be.
bool is_key_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_key_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<EnvEntries, std::string> run() {
    EnvEntries entries;
    while (pos_ < s_.size()) {
      skip_blanks();
      if (at_end_of_line()) {
        next_line();
        continue;
      }
      if (peek() == '#') {
        skip_to_end_of_line();
        continue;
      }
      // A quoted value may span lines and move line_ on, so errors name the line where the entry
      // began.
      const std::size_t start_line = line_;
      // Only the word with a space directly after it is a prefix, so "export=1" still defines a
      // key called export.
      if (s_.substr(pos_).starts_with("export ")) {
        pos_ += 7;
        skip_blanks();
      }
      if (pos_ >= s_.size() || !is_key_start(peek())) return fail(start_line, "expected a variable name");
      std::size_t key_start = pos_;
      while (pos_ < s_.size() && is_key_char(peek())) ++pos_;
      std::string key(s_.substr(key_start, pos_ - key_start));
      skip_blanks();
      if (pos_ >= s_.size() || peek() != '=') return fail(start_line, "expected '=' after " + key);
      ++pos_;
      skip_blanks();
      auto value = read_value();
      if (!value) return fail(start_line, value.error());
      // Duplicates stay in file order; load_dotenv does not overwrite, so the first one wins
      // there.
      entries.emplace_back(std::move(key), std::move(value.value()));
      next_line();
    }
    return entries;
  }

 private:
  char peek() const { return s_[pos_]; }
  bool at_end_of_line() const { return pos_ >= s_.size() || peek() == '\n'; }
  void skip_blanks() {
    while (pos_ < s_.size() && is_blank(peek())) ++pos_;
  }
  void skip_to_end_of_line() {
    while (!at_end_of_line()) ++pos_;
  }
  void next_line() {
    skip_to_end_of_line();
    if (pos_ < s_.size()) {
      ++pos_;
      ++line_;
    }
  }
  Result<EnvEntries, std::string> fail(std::size_t line, const std::string& what) const {
    return Err(fmt::format("line {}: {}", line, what));
  }

  // After a closing quote only blanks or a comment may follow.
  Result<std::string, std::string> finish_quoted(std::string value) {
    skip_blanks();
    if (!at_end_of_line() && peek() != '#') return Err(std::string("unexpected text after quoted value"));
    skip_to_end_of_line();
    return value;
  }

  Result<std::string, std::string> read_value() {
    if (pos_ < s_.size() && peek() == '\'') {
      std::size_t close = s_.find('\'', pos_ + 1);
      if (close == std::string_view::npos) return Err(std::string("unterminated single quote"));
      std::string value(s_.substr(pos_ + 1, close - pos_ - 1));
      count_lines(pos_, close);
      pos_ = close + 1;
      return finish_quoted(std::move(value));
    }
    if (pos_ < s_.size() && peek() == '"') {
      std::string value;
      for (++pos_; pos_ < s_.size(); ++pos_) {
        char c = peek();
        if (c == '"') {
          ++pos_;
          return finish_quoted(std::move(value));
        }
        if (c == '\n') ++line_;
        // A backslash as the very last byte has nothing to escape; it is added as it is and the
        // value then counts as unterminated.
        if (c == '\\' && pos_ + 1 < s_.size()) {
          char e = s_[++pos_];
          switch (e) {
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case '"': value += '"'; break;
            case '\\': value += '\\'; break;
            // An unknown escape keeps its backslash, so \d stays \d. An escaped newline is counted
            // here because the check above saw only the backslash.
            default:
              value += '\\';
              value += e;
              if (e == '\n') ++line_;
          }
          continue;
        }
        value += c;
      }
      return Err(std::string("unterminated double quote"));
    }
    std::size_t start = pos_;
    while (!at_end_of_line()) {
      // Inside a bare value "#" needs a blank before it to start a comment: "a#b # note" gives
      // "a#b".
      if (peek() == '#' && pos_ > start && is_blank(s_[pos_ - 1])) break;
      ++pos_;
    }
    std::string_view raw = s_.substr(start, pos_ - start);
    while (!raw.empty() && is_blank(raw.back())) raw.remove_suffix(1);
    skip_to_end_of_line();
    return std::string(raw);
  }

  void count_lines(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (s_[i] == '\n') ++line_;
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

}  // namespace

Result<EnvEntries, std::string> parse_dotenv(std::string_view text) { return Parser(text).run(); }

Result<std::filesystem::path, std::string> find_dotenv(const std::filesystem::path& start) {
  std::error_code ec;
  // For "a/b" this tries a/b, then a, then the empty path, which means the working directory. A
  // root is its own parent, and that ends the walk. Errors from is_regular_file count as not
  // found.
  for (std::filesystem::path dir = start;; dir = dir.parent_path()) {
    std::filesystem::path candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    if (dir == dir.parent_path() || dir.empty()) break;
  }
  return Err(fmt::format("no .env file in {} or its parent directories", start.string()));
}

Result<std::filesystem::path, std::string> load_dotenv() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Err("cannot read the working directory: " + ec.message());
  auto path = find_dotenv(cwd);
  if (!path) return path;
  std::ifstream in(path.value(), std::ios::binary);
  if (!in) return Err(fmt::format("cannot open {}", path.value().string()));
  std::ostringstream text;
  text << in.rdbuf();
  auto entries = parse_dotenv(text.str());
  if (!entries) return Err(fmt::format("{}: {}", path.value().string(), entries.error()));
  // setenv alters state shared by the whole process, so call this before other threads read the
  // environment.
  for (const auto& [key, value] : entries.value()) {
    ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  }
  return path;
}

}  // namespace kelp
