/*
 * Probes the Vite dev server with one GET and turns the outcome into a Result. Connecting, writing
 * and reading the answer's head share one error code, and each step runs only if the ones before
 * it succeeded, so the first error is the one reported. check_vite_server_at_start wraps the probe
 * for start-up and reduces a failure to warnings.
 */
#include "server/vite_proxy/dev_server_check.h"

#include <string>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "server/vite_proxy/http_proxy.h"
#include "server/vite_proxy/vite_connection.h"
#include "util/log.h"

namespace kelp::vite_proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

}  // namespace

asio::awaitable<Result<void, ServerError>> check_vite_server(const Config* config,
                                                             std::chrono::milliseconds limit) {
  if (config == nullptr) co_return Err(ServerError::internal("Global configuration not available"));
  const std::string address = vite_address(*config);
  auto failed = [&](std::string_view why) {
    return Err(ServerError::network(fmt::format("Failed to connect to Vite server at {}: {}", address, why)));
  };

  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  // One deadline for the whole exchange, the name lookup included.
  stream.expires_after(limit);
  error_code ec = co_await connect_to_vite(config->vite, stream, limit);

  beast_http::request<beast_http::empty_body> request{beast_http::verb::get, "/vite-server/", 11};
  request.set(beast_http::field::host, address);
  // One exchange is all this connection serves, so the server is told to close it afterwards.
  request.keep_alive(false);
  if (!ec) co_await beast_http::async_write(stream, request, into(ec));
  beast::flat_buffer buffer;
  beast_http::response_parser<beast_http::empty_body> parser;
  parser.skip(true);  // the body is not read
  if (!ec) co_await beast_http::async_read_header(stream, buffer, parser, into(ec));
  // An expired tcp_stream deadline shows up as beast::error::timeout; an aborted operation is
  // reported the same way. With the default limit the text reads "no answer within 5000 ms".
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
    co_return failed(fmt::format("no answer within {} ms", limit.count()));
  }
  if (ec) co_return failed(ec.message());

  const unsigned status = parser.get().result_int();
  // Redirects and 304 count as failures too: any complete head proves that something listens, but
  // only a 2xx passes.
  if (status < 200 || status > 299) {
    co_return Err(ServerError::network(
        fmt::format("Vite server returned status: {} {}", status,
                    std::string_view(beast_http::obsolete_reason(parser.get().result())))));
  }
  log::info(kLogTarget, "Vite development server is running at {}", address);
  co_return Result<void, ServerError>{};
}

// The failure ends here: the caller gets no result to act on, so a missing dev server does not
// stop it.
asio::awaitable<void> check_vite_server_at_start(const Config* config) {
  auto result = co_await check_vite_server(config);
  if (!result) {
    log::warn("kelp::server", "Vite development server check failed: {}", result.error().display());
    log::warn("kelp::server", "Make sure to start your Vite dev server for HMR to work");
  }
}

}  // namespace kelp::vite_proxy
