// The response-header layers: CORS (development and preflight answers) and
// the fixed security headers (production).
#pragma once

#include "server/http/origin_policy.h"
#include "server/http/request.h"

namespace kelp::http {

// Reflects an allowed Origin (never "*"), always adds "Vary: Origin"; a
// foreign Origin gets no CORS headers, except that a preflight keeps the
// method, header and max-age lines. Replaces values a handler set.
void add_cors_headers(boost::beast::http::fields& response, const Request& request, const OriginPolicy& policy,
                      bool preflight);

// 204, empty body, the CORS headers for this request.
Response cors_preflight_response(const Request& request, const OriginPolicy& policy);

void add_security_headers(boost::beast::http::fields& response);

}  // namespace kelp::http
