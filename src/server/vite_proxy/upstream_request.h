// What the Vite proxy sends upstream for one browser request, and which of
// the answer's headers it passes back.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kelp::vite_proxy {

namespace beast_http = boost::beast::http;

// The request target upstream: "/vite-server/" + the decoded path captured
// by the route, escaped again, + the browser's query exactly as sent. Bytes
// that are not legal in a URL are percent-encoded, so nothing captured can
// end the request line or add a header.
std::string upstream_target(std::string_view decoded_path, std::string_view raw_query);

// The query of a request target without its "?" ("" when there is none).
std::string_view raw_query(std::string_view target);

// Connection, Keep-Alive, Transfer-Encoding, Upgrade, TE, Trailer, Proxy-*,
// and every field the message's own Connection header names.
bool is_hop_by_hop(std::string_view name, const beast_http::fields& fields);

// Refers to the browser request's body, which must outlive it.
using UpstreamRequest = beast_http::request<beast_http::span_body<const char>>;

// The browser's method, body and end-to-end headers, with Host naming the
// Vite address; `target` comes from upstream_target().
UpstreamRequest upstream_request(const beast_http::request<beast_http::string_body>& browser,
                                 std::string target, std::string_view vite_address);

// A header value is accepted when each byte is HTAB, 0x20-0x7E or 0x80-0xFF.
bool valid_header_value(std::string_view value);
bool valid_header_name(std::string_view name);

// Copies the end-to-end headers of an upstream answer that pass validation;
// framing (Content-Length, Transfer-Encoding) is left to whoever writes them.
void copy_answer_headers(const beast_http::fields& upstream, beast_http::fields& out);

}  // namespace kelp::vite_proxy
