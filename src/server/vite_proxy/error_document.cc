/*
 * Builds the proxy's JSON error answers by hand, as one string.
 */
#include "server/vite_proxy/error_document.h"

#include <string>

#include "util/json.h"

namespace kelp::vite_proxy {

beast_http::response<beast_http::string_body> json_error_response(beast_http::status status,
                                                                  std::string_view message) {
  std::string body = "{\"error\":";
  // append_quoted supplies the quotes around the message, so the literals carry none: status 502
  // gives {"error":"...","status":502}.
  json::append_quoted(body, message);
  body += ",\"status\":";
  body += std::to_string(static_cast<unsigned>(status));
  body += '}';
  beast_http::response<beast_http::string_body> response{status, 11};
  response.set(beast_http::field::content_type, "application/json");
  response.body() = std::move(body);
  // Derives Content-Length from the body, so it must follow the assignment.
  response.prepare_payload();
  return response;
}

}  // namespace kelp::vite_proxy
