/*
 * Builds the request that goes to Vite from one browser request and filters the header fields
 * allowed to cross the proxy in either direction. upstream_target() and raw_query() prepare the
 * request target, upstream_request() builds the message around it, and copy_answer_headers()
 * handles the way back. Both directions rely on is_hop_by_hop(), which needs the fields of the
 * same message the name came from, because that message's Connection header can mark more names.
 * No state is kept between calls.
 */
#include "server/vite_proxy/upstream_request.h"

#include <boost/beast/core/string.hpp>

namespace kelp::vite_proxy {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// RFC 3986 pchar without "%": unreserved, sub-delims, ":" and "@"; plus "/"
// (and "?" in a query).
bool is_url_char(unsigned char c, bool query) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
    case ';': case '=': case ':': case '@': case '/':
      return true;
    // A literal "?" in the decoded path has to be escaped, or the rest would be read as the query:
    // "a?b" becomes "a%3Fb".
    case '?':
      return query;
    default:
      return false;
  }
}

// `keep_escapes`: a "%" followed by two hex digits is already an escape.
void append_escaped(std::string& out, std::string_view text, bool query, bool keep_escapes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that a byte from 0x80 up gives an index of 8 to 15 in the shift below instead
    // of a negative one.
    const auto c = static_cast<unsigned char>(text[i]);
    // The bound on i + 2 keeps both digit reads inside the text. With keep_escapes, "%2F" passes
    // through unchanged, while a cut-off "%4" at the end counts as a plain percent sign and
    // becomes "%254".
    if (is_url_char(c, query) ||
        (keep_escapes && c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

bool iequals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

bool is_tchar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // The view leaves out the literal's terminating NUL, so a zero byte is not found here and is
  // rejected.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string upstream_target(std::string_view decoded_path, std::string_view query) {
  std::string target = "/vite-server/";
  // The path is already decoded, so a "%" in it is literal and must be escaped: "100%" becomes
  // "100%25". The query still carries the browser's escapes, which are kept to avoid encoding them
  // twice.
  append_escaped(target, decoded_path, false, false);
  if (!query.empty()) {
    target += '?';
    append_escaped(target, query, true, true);
  }
  return target;
}

// The result is a view into `target` and is valid only as long as that text. "/x?a=1#top" gives
// "a=1".
std::string_view raw_query(std::string_view target) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  auto query = target.substr(mark + 1);
  const auto fragment = query.find('#');
  return fragment == std::string_view::npos ? query : query.substr(0, fragment);
}

bool is_hop_by_hop(std::string_view name, const beast_http::fields& fields) {
  static constexpr std::string_view kNames[] = {"connection", "keep-alive", "transfer-encoding",
                                                "upgrade",    "te",         "trailer"};
  for (auto hop : kNames) {
    if (iequals(name, hop)) return true;
  }
  if (starts_with_nocase(name, "proxy-")) return true;
  // Fields the sender marked as hop-by-hop in its Connection header.
  auto [it, end] = fields.equal_range(beast_http::field::connection);
  for (; it != end; ++it) {
    std::string_view list = it->value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      // On the last entry comma is npos, and substr() then takes the whole rest of the list.
      auto token = list.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      // With "Connection: close, X-Trace", a field called x-trace counts as hop-by-hop for this
      // message.
      if (!token.empty() && iequals(token, name)) return true;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return false;
}

UpstreamRequest upstream_request(const beast_http::request<beast_http::string_body>& browser,
                                 std::string target, std::string_view vite_address) {
  UpstreamRequest out;
  out.version(11);
  // Beast reports methods it has no enumerator for as verb::unknown, and setting that value
  // throws, so such a method is carried over as text.
  if (browser.method() == beast_http::verb::unknown) {
    out.method_string(browser.method_string());
  } else {
    out.method(browser.method());
  }
  out.target(target);
  for (const auto& field : browser.base()) {
    const auto name = field.name_string();
    // The body is already whole here, so Expect and the old framing do not apply.
    if (is_hop_by_hop(name, browser.base()) || field.name() == beast_http::field::host ||
        field.name() == beast_http::field::content_length || field.name() == beast_http::field::expect) {
      continue;
    }
    // insert() rather than set(), so that a field the browser sent several times keeps all its
    // values.
    out.insert(name, field.value());
  }
  out.set(beast_http::field::host, vite_address);
  out.body() = {browser.body().data(), browser.body().size()};
  // Restores the framing the loop left out. The declared length is tested as well as the body, so
  // that an empty POST sent with "Content-Length: 0" states its length again.
  if (!browser.body().empty() || browser.has_content_length()) out.prepare_payload();
  // With version 11 set above, this adds "Connection: close", asking Vite to end the connection
  // after its answer.
  out.keep_alive(false);
  return out;
}

// Control bytes such as CR, LF and NUL fail, as does 0x7F; an empty value passes.
bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80) continue;
    return false;
  }
  return true;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void copy_answer_headers(const beast_http::fields& upstream, beast_http::fields& out) {
  for (const auto& field : upstream) {
    const auto name = field.name_string();
    if (is_hop_by_hop(name, upstream) || field.name() == beast_http::field::content_length) continue;
    // A malformed field is dropped on its own; the rest of the answer is still copied.
    if (!valid_header_name(name) || !valid_header_value(field.value())) continue;
    out.insert(name, field.value());
  }
}

}  // namespace kelp::vite_proxy
