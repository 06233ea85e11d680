/*
 * Parses absolute URLs into components and writes them back in normal form, after the WHATWG URL
 * rules. parse cleans the input, splits off the scheme and takes one of four routes: file,
 * authority, rooted path or opaque path. The helpers read from the front of the remaining text and
 * answer how far they got; parse cuts that much off and ends with query and fragment. Hosts are
 * checked and normalised on the way, as IPv6, IPv4, domain or opaque text. A failure returns one
 * of the fixed messages below, and the partly filled Url is discarded.
 */
#include "util/whatwg_url.h"

#include <array>
#include <charconv>

namespace kelp::url {
namespace {

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadIdn = "invalid international domain name";

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Only for characters hex() accepts: 'F' is lowered to 'f' and gives 5 + 10 = 15.
int hex_value(char c) { return digit(c) ? c - '0' : lower(c) - 'a' + 10; }

// Used twice over: a port equal to the default is left out of the URL, and having a default makes
// a scheme special.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// file is special without having a default port, so it is tested by name.
bool special(std::string_view scheme) { return scheme == "file" || default_port(scheme).has_value(); }

// The percent-encode sets, each a superset of the one before.
enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// True when the byte must be written as %XX. Bytes outside 0x20 to 0x7E are escaped in every set.
// '%' is in none of them, so escapes already present in the input are kept and not escaped a
// second time.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    // Adds '#' but leaves out the backtick, which Fragment escapes.
    case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery: return in_set(c, Set::Query) || c == '\'';
    case Set::Path: return in_set(c, Set::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

void encode_into(std::string& out, std::string_view text, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Works on bytes, so a multi-byte character gives several escapes: é, stored as C3 A9, becomes
    // "%C3%A9".
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

std::string encode(std::string_view text, Set set) {
  std::string out;
  encode_into(out, text, set);
  return out;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Meant for domains that are already decoded, so a '%' seen here is literal, not the start of an
// escape.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

// --- IPv4 -------------------------------------------------------------------

std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // The prefix selects the base: "127", "0x7f" and "0177" all give 127. A single "0" is too short
  // for a prefix and stays decimal.
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  // Reached by a bare "0x", which counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d;
    if (radix == 16 && hex(c)) d = hex_value(c);
    else if (digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    value = value * radix + d;
    // Capping at each digit keeps the next multiplication within 64 bits, so a long run of digits
    // cannot wrap round to a small, acceptable number.
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate; it fails anyway
  }
  return value;
}

std::vector<std::string_view> ipv4_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed, so "127.0.0.1." has four parts. At least one part remains even
  // for empty text, which lets callers use back().
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_number(std::string_view domain) {
  auto parts = ipv4_parts(domain);
  const std::string_view last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && digit(c);
  return digits || ipv4_number(last).has_value();
}

Result<std::string, std::string> parse_ipv4(std::string_view text) {
  auto parts = ipv4_parts(text);
  if (parts.size() > 4) return Err(std::string(kBadIpv4));
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return Err(std::string(kBadIpv4));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Err(std::string(kBadIpv4));
  const std::size_t n = numbers.size();
  // The last number fills all the bytes the earlier ones leave. "127.1" has n = 2, so the limit is
  // 256^3 = 16777216, and the address is 1 + (127 << 24), written 127.0.0.1.
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - n; ++i) limit *= 256;
  if (numbers.back() >= limit) return Err(std::string(kBadIpv4));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 255);
  }
  return out;
}

// --- IPv6 -------------------------------------------------------------------

Result<std::string, std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  // Index of the next piece to fill. compress holds the index right after a "::", which itself
  // uses up one zero piece.
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  const auto fail = [] { return Err(std::string(kBadIpv6)); };
  // Reading past the end gives NUL, which is neither digit, dot nor colon, so lookahead needs no
  // bounds check.
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return fail();
    // The colon behind a piece is consumed further down, so a colon met here completes a "::".
    // Only one is allowed, since two would leave the number of zeros in each open.
    if (in[p] == ':') {
      if (compress) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && p < in.size() && hex(in[p])) {
      value = value * 16 + hex_value(in[p]);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail();
      // The digits just read as hexadecimal are the first decimal number of an IPv4 tail, so they
      // are read again. The tail fills two pieces, which leaves room for six at most before it.
      p -= length;
      if (piece > 6) return fail();
      int seen = 0;
      while (p < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (in[p] == '.' && seen < 4) ++p;
          else return fail();
        }
        if (!digit(at(p))) return fail();
        while (digit(at(p))) {
          const int d = in[p] - '0';
          if (v4 == -1) v4 = d;
          else if (v4 == 0) return fail();
          else v4 = v4 * 10 + d;
          if (v4 > 255) return fail();
          ++p;
        }
        // Two decimal numbers share one piece: 192.168 gives 192 * 256 + 168 = 0xC0A8.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail();
      break;
    }
    if (at(p) == ':') {
      ++p;
      // Refuses a single colon at the end, as in "1:", while "1::" still has its second colon to
      // read.
      if (p >= in.size()) return fail();
    } else if (p < in.size()) {
      return fail();
    }
    a[piece++] = static_cast<std::uint16_t>(value);
  }
  // Pieces behind the "::" were stored right after it and now move to the end, last one first.
  // "1::2" has a[0] = 1, compress = 2, a[2] = 2 and piece = 3, so a single swap puts the 2 into
  // a[7] and leaves zeros between.
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  // Serialise, compressing the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // Every piece writes the colon behind it, so a run in the middle adds just one to make "::",
      // while a run at the start has to write both.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, a[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// --- hosts ------------------------------------------------------------------

Result<std::string, std::string> parse_host(std::string_view text, bool is_special) {
  if (!text.empty() && text.front() == '[') {
    // A lone "[" fails this test too, so size() - 2 below cannot wrap round.
    if (text.back() != ']') return Err(std::string(kBadIpv6));
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  // Hosts of other schemes are opaque: they are escaped, but not decoded, lower-cased or read as
  // IPv4.
  if (!is_special) {
    for (char c : text)
      if (forbidden_host(static_cast<unsigned char>(c))) return Err(std::string(kBadDomainChar));
    return encode(text, Set::C0);
  }
  // Decoding comes before the checks, so an escape is judged by the character it stands for:
  // "%41.com" becomes "a.com", and "a%2Fb" is refused for its slash.
  std::string domain = percent_decode(text);
  for (char& c : domain) {
    // International names need the IDNA mapping, which this parser leaves out.
    if (static_cast<unsigned char>(c) >= 0x80) return Err(std::string(kBadIdn));
    c = lower(c);
  }
  if (domain.empty()) return Err(std::string(kEmptyHost));
  for (char c : domain)
    if (forbidden_domain(static_cast<unsigned char>(c))) return Err(std::string(kBadDomainChar));
  // Tested on the decoded, lower-cased name, so an address written with escapes is recognised as
  // well.
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// --- paths ------------------------------------------------------------------

bool drive_letter(std::string_view s) { return s.size() == 2 && alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_drive_letter(std::string_view s) { return s.size() == 2 && alpha(s[0]) && s[1] == ':'; }

// Whether `s` starts with a drive letter followed by the end or / \ ? #.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Escaped dots count as dots. The Path set leaves "%2e" untouched, so such segments arrive here as
// they were written.
bool single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

void shorten(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && normalized_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// Reads path segments from `rest` up to '?', '#' or the end; answers where
// it stopped.
std::size_t parse_path(Url& url, std::string_view rest, bool is_special) {
  // Expects the leading slash to be consumed already. The end of the text closes a segment as a
  // slash does, so at least one is stored: empty text gives one empty segment, written as "/".
  std::size_t i = 0;
  std::string buffer;
  for (;;) {
    const bool end = i >= rest.size();
    const char c = end ? '\0' : rest[i];
    const bool slash = !end && (c == '/' || (is_special && c == '\\'));
    if (end || slash || c == '?' || c == '#') {
      if (double_dot(buffer)) {
        shorten(url);
        // A dot segment at the very end leaves an empty one behind to keep the trailing slash:
        // "a/b/.." is written "/a/".
        if (!slash) url.path.emplace_back();
      } else if (single_dot(buffer)) {
        if (!slash) url.path.emplace_back();
      } else {
        // Only the first segment of a file path can be a drive; "C|" is stored as "C:".
        if (url.scheme == "file" && url.path.empty() && drive_letter(buffer)) buffer[1] = ':';
        url.path.push_back(buffer);
      }
      buffer.clear();
      if (!slash) return i;
      ++i;
      continue;
    }
    encode_into(buffer, std::string_view(&rest[i], 1), Set::Path);
    ++i;
  }
}

// Parses the authority at the start of `rest`; answers where it ended.
Result<std::size_t, std::string> parse_authority(Url& url, std::string_view rest, bool is_special) {
  std::size_t end = 0;
  while (end < rest.size()) {
    const char c = rest[end];
    if (c == '/' || c == '?' || c == '#' || (is_special && c == '\\')) break;
    ++end;
  }
  std::string_view authority = rest.substr(0, end);
  // The last '@' divides user info from host. Earlier ones belong to the user info and are
  // escaped, so "a@b@host" has the username "a%40b".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), Set::Userinfo);
    if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), Set::Userinfo);
    if (authority.empty()) return Err(std::string(kEmptyHost));
  }
  // Finds the colon before the port, passing over those inside brackets: in "[::1]:8080" it is the
  // one at index 5.
  std::size_t colon = std::string_view::npos;
  bool bracket = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') bracket = true;
    else if (authority[i] == ']') bracket = false;
    else if (authority[i] == ':' && !bracket) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) {
    if (is_special || colon != std::string_view::npos || !url.username.empty() || !url.password.empty())
      return Err(std::string(kEmptyHost));
    url.host = "";
  } else {
    auto host = parse_host(host_text, is_special);
    if (!host) return Err(host.error());
    url.host = std::move(host).value();
  }
  if (colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    std::uint32_t value = 0;
    for (char c : port) {
      if (!digit(c)) return Err(std::string(kBadPort));
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after every digit, so value cannot overflow however long the port is. Leading
      // zeros are fine: "0080" is 80.
      if (value > 65535) return Err(std::string(kBadPort));
    }
    if (!port.empty() && default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
  }
  return end;
}

// After "file:" (no base).
Result<std::size_t, std::string> parse_file(Url& url, std::string_view rest) {
  url.host = "";
  std::size_t i = 0;
  const auto slash = [&](std::size_t k) { return k < rest.size() && (rest[k] == '/' || rest[k] == '\\'); };
  if (slash(0) && slash(1)) {
    i = 2;
    std::size_t end = i;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '\\' && rest[end] != '?' && rest[end] != '#') ++end;
    const std::string_view host_text = rest.substr(i, end - i);
    if (!starts_with_drive_letter(rest.substr(i))) {
      if (!host_text.empty()) {
        auto host = parse_host(host_text, true);
        if (!host) return Err(host.error());
        url.host = host.value() == "localhost" ? std::string() : std::move(host).value();
      }
      i = end;
    }
  }
  if (slash(i)) ++i;
  return i;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text; a broken escape such as "%zz" is copied unchanged.
    // Output is not decoded again, so "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Url::pathname() const {
  // An opaque path is a single string and gets no slash in front.
  if (opaque_path) return path.empty() ? std::string() : path.front();
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path.front().empty()) {
    // Without a host, a path whose first segment is empty would start with "//" and be read back
    // as an authority. The "/." prevents that: segments "" and "b" give "foo:/.//b", which parses
    // to the same path.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url, std::string> parse(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines
  // anywhere go.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  // rest, below, is a view into this string, so it has to live until parsing ends.
  std::string input;
  input.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  if (input.empty() || !alpha(input[0])) return Err(std::string(kNoBase));
  std::size_t colon = 0;
  while (colon < input.size() && (alpha(input[colon]) || digit(input[colon]) || input[colon] == '+' ||
                                  input[colon] == '-' || input[colon] == '.'))
    ++colon;
  // Text such as "example.com/a" has no scheme and is refused, but "localhost:80" passes, with
  // "localhost" as its scheme and "80" as an opaque path.
  if (colon >= input.size() || input[colon] != ':') return Err(std::string(kNoBase));

  Url url;
  for (std::size_t i = 0; i < colon; ++i) url.scheme += lower(input[i]);
  const bool is_special = special(url.scheme);
  std::string_view rest = std::string_view(input).substr(colon + 1);

  if (url.scheme == "file") {
    auto start = parse_file(url, rest);
    if (!start) return Err(start.error());
    rest.remove_prefix(start.value());
    rest.remove_prefix(parse_path(url, rest, true));
  } else if (is_special || rest.starts_with("//")) {
    if (is_special) {
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    auto end = parse_authority(url, rest, is_special);
    if (!end) return Err(end.error());
    rest.remove_prefix(end.value());
    const bool slash = !rest.empty() && (rest.front() == '/' || (is_special && rest.front() == '\\'));
    if (slash) rest.remove_prefix(1);
    if (slash || is_special) rest.remove_prefix(parse_path(url, rest, is_special));
  } else if (rest.starts_with("/")) {
    rest.remove_prefix(1);
    rest.remove_prefix(parse_path(url, rest, false));
  } else {
    // Anything else, such as "mailto:a@b", is kept as one piece, with no splitting at slashes and
    // no dot segments resolved.
    url.opaque_path = true;
    const std::size_t end = rest.find_first_of("?#");
    url.path.push_back(encode(rest.substr(0, end), Set::C0));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }

  if (!rest.empty() && rest.front() == '?') {
    const std::size_t end = rest.find('#');
    // end counts from the '?', so the query is end - 1 characters long. A lone "?" stores an empty
    // query, not an absent one, and href writes the mark again.
    url.query = encode(rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1),
                       is_special ? Set::SpecialQuery : Set::Query);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (!rest.empty() && rest.front() == '#') url.fragment = encode(rest.substr(1), Set::Fragment);
  return url;
}

Result<std::string, std::string> normalize(std::string_view input) {
  auto parsed = parse(input);
  if (!parsed) return Err(parsed.error());
  return parsed.value().href();
}

}  // namespace kelp::url
