/*
 * Writes the CORS and security headers onto an answer head. The CORS part compares the request's
 * Origin and Host with the origin policy and replaces whatever CORS headers the handler had set; a
 * preflight request gets an empty 204 answer built through the same function. The security headers
 * are fixed and do not depend on the request.
 */
#include "server/http/response_headers.h"

#include <string_view>

namespace kelp::http {

namespace {

using boost::beast::http::field;

constexpr std::string_view kAllowMethods = "GET, POST, PUT, DELETE, OPTIONS";
constexpr std::string_view kAllowHeaders =
    "Content-Type, Authorization, Accept, Origin, X-Requested-With, Cache-Control, X-RSC-Streaming";
// In seconds: a browser may reuse a preflight result for up to a day.
constexpr std::string_view kMaxAge = "86400";

// Vary keeps other names a handler listed and ends with Origin.
std::string vary_with_origin(const boost::beast::http::fields& response) {
  auto it = response.find(field::vary);
  if (it == response.end()) return "Origin";
  std::string value(it->value());
  if (value == "*" || value.find("Origin") != std::string::npos) return value;
  return value + ", Origin";
}

}  // namespace

void add_cors_headers(boost::beast::http::fields& response, const Request& request, const OriginPolicy& policy,
                      bool preflight) {
  const auto& message = request.message;
  auto origin_it = message.find(field::origin);
  std::optional<std::string_view> host;
  if (auto it = message.find(field::host); it != message.end()) host = std::string_view(it->value());
  const bool has_origin = origin_it != message.end();
  // The policy is asked only when the request has an Origin; without one nothing is echoed back.
  const bool allowed = has_origin && origin_allowed(policy, origin_it->value(), host);

  // Must be worked out before the loop below, which erases the Vary header it reads.
  const std::string vary = vary_with_origin(response);
  for (field name : {field::access_control_allow_origin, field::access_control_allow_methods,
                     field::access_control_allow_headers, field::access_control_max_age, field::vary}) {
    // Removes values set by the handler, so that a refused origin cannot be let in by a header
    // left over from it.
    response.erase(name);
  }
  if (allowed) response.set(field::access_control_allow_origin, origin_it->value());
  // A refused origin on an ordinary request gets only Vary. On a preflight it still gets the
  // methods, headers and age, but no Access-Control-Allow-Origin, so the browser does not let the
  // call proceed.
  if (!has_origin || allowed || preflight) {
    response.set(field::access_control_allow_methods, kAllowMethods);
    response.set(field::access_control_allow_headers, kAllowHeaders);
    response.set(field::access_control_max_age, kMaxAge);
  }
  // Sent even without an Origin, so that caches keep answers for different origins apart.
  response.set(field::vary, vary);
}

Response cors_preflight_response(const Request& request, const OriginPolicy& policy) {
  Response response = empty_response(boost::beast::http::status::no_content);
  add_cors_headers(response, request, policy, true);
  return response;
}

// Each set replaces a header of the same name, so a handler's own value, for instance a different
// Content-Security-Policy, does not survive this call.
void add_security_headers(boost::beast::http::fields& response) {
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  response.set("X-XSS-Protection", "1; mode=block");
  response.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
  response.set("Content-Security-Policy",
               "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' "
               "'unsafe-inline'; img-src 'self' data: https:; font-src 'self' data:; connect-src 'self' "
               "ws: wss:");
}

}  // namespace kelp::http
