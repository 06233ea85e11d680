/*
 * Decides from the Host and Origin headers and the peer address whether a request may run code or
 * a page's origin is accepted. make_origin_policy prepares lower-case strings once; the checks
 * bring the request's headers to the same form and compare plain text. Hosts are compared without
 * their port and origins with it, except that loopback http origins pass on any port.
 * registration_refusal combines these checks and needs host_fields_problem to have refused
 * repeated headers first, since its lookups read one value per field.
 */
#include "server/http/origin_policy.h"

#include <cstdlib>

#include <boost/beast/http/field.hpp>

namespace kelp::http {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "host", "host:port", "[v6]" or "[v6]:port" -> the host without brackets.
std::optional<std::string> host_of_authority(std::string_view authority) {
  if (authority.empty()) return std::nullopt;
  std::string_view host;
  std::string_view rest;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // "[::1]:3000" has its closing bracket at 4, so host is "::1" and rest is ":3000".
    host = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  // A colon must be followed by digits: "host:" is refused, and so is "::1" without brackets,
  // which splits at its first colon.
  if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return std::nullopt;
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    // Refuses user parts, paths and blanks, with which the text would no longer be just the host
    // that gets compared.
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@' || c == '\\') return std::nullopt;
  }
  return lower(host);
}

struct ParsedOrigin {
  std::string scheme;
  std::string host;
};

// "scheme://authority" with nothing after it; a trailing "/" is tolerated.
std::optional<ParsedOrigin> parse_origin(std::string_view origin) {
  auto sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view authority = origin.substr(sep + 3);
  if (authority.ends_with('/')) authority.remove_suffix(1);
  if (authority.find('/') != std::string_view::npos) return std::nullopt;
  auto host = host_of_authority(authority);
  if (!host) return std::nullopt;
  return ParsedOrigin{lower(origin.substr(0, sep)), std::move(*host)};
}

// Drops one trailing slash but keeps the port as written, so an origin with ":80" differs from the
// same origin without it.
std::string normalise_origin(std::string_view origin) {
  std::string out = lower(origin);
  if (out.ends_with('/')) out.pop_back();
  return out;
}

bool loopback_name(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  // No name lookup happens: text that is not an address literal sets ec, and the answer is false.
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && is_loopback(address);
}

std::optional<std::string_view> header(const Request& request, boost::beast::http::field field) {
  auto it = request.message.find(field);
  if (it == request.message.end()) return std::nullopt;
  // The view points into request.message and must not outlive it.
  return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

OriginPolicy make_origin_policy(const Config& config, bool allow_remote_registration) {
  OriginPolicy policy;
  if (config.server.origin) {
    policy.configured_origin = normalise_origin(*config.server.origin);
    if (auto parsed = parse_origin(*config.server.origin)) policy.configured_origin_host = parsed->host;
  }
  policy.vite_origin = normalise_origin("http://" + join_host_port(config.vite.host, config.vite.port));
  // Brackets go because host_of_authority returns hosts without them: "[::1]" is kept as "::1".
  policy.configured_host = lower(strip_brackets(config.server.host));
  policy.allow_remote_registration = allow_remote_registration;
  return policy;
}

bool remote_registration_opted_in() {
  const char* value = std::getenv(std::string(kAllowRemoteRegistrationVar).c_str());
  if (value == nullptr) return false;
  const std::string text = lower(value);
  return text == "true" || text == "1";
}

bool is_loopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

bool host_allowed(const OriginPolicy& policy, std::string_view host_header) {
  auto host = host_of_authority(host_header);
  if (!host) return false;
  if (loopback_name(*host)) return true;
  // Both sides are lower case and without a port, so the configured host matches whatever port the
  // header names.
  if (*host == policy.configured_host) return true;
  return policy.configured_origin_host && *host == *policy.configured_origin_host;
}

bool origin_allowed(const OriginPolicy& policy, std::string_view origin,
                    std::optional<std::string_view> host_header) {
  auto parsed = parse_origin(origin);
  if (!parsed) return false;  // "null" included
  const std::string normal = normalise_origin(origin);
  if (policy.configured_origin && normal == *policy.configured_origin) return true;
  if (normal == policy.vite_origin) return true;
  // An https loopback origin does not match here; it passes only as the configured origin.
  if (parsed->scheme == "http" && loopback_name(parsed->host)) return true;
  // The page's own server: Kelp answers plain HTTP only.
  return host_header && host_allowed(policy, *host_header) && normal == "http://" + lower(*host_header);
}

std::optional<std::string> host_fields_problem(const Message& head) {
  using boost::beast::http::field;
  const auto hosts = head.count(field::host);
  if (hosts > 1) return "more than one Host header";
  // version() is 11 for HTTP/1.1, so an HTTP/1.0 request may come without Host.
  if (hosts == 0 && head.version() >= 11) return "missing Host header";
  if (head.count(field::origin) > 1) return "more than one Origin header";
  return std::nullopt;
}

std::optional<std::string> registration_refusal(const OriginPolicy& policy, const Request& request) {
  // The opt-in lifts only this peer test; Origin and Host are still checked for remote peers.
  if (!policy.allow_remote_registration && !is_loopback(request.peer.address())) {
    return "Registration is accepted only from the local machine";
  }
  const auto host = header(request, boost::beast::http::field::host);
  if (auto origin = header(request, boost::beast::http::field::origin); origin && !origin_allowed(policy, *origin, host)) {
    return "Origin not allowed";
  }
  // Tested even when there is no Origin, which clients other than browsers often leave out.
  if (host && !host_allowed(policy, *host)) return "Host not allowed";
  return std::nullopt;
}

}  // namespace kelp::http
