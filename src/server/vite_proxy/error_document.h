// The small JSON error answers of the Vite proxy.
#pragma once

#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kelp::vite_proxy {

namespace beast_http = boost::beast::http;

// {"error":message,"status":code} with content-type application/json.
beast_http::response<beast_http::string_body> json_error_response(beast_http::status status,
                                                                  std::string_view message);

}  // namespace kelp::vite_proxy
