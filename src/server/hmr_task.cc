/*
 * Waits a moment after a file change, clears the renderer's script cache, then posts the changed
 * path to the local transform endpoint. hmr_reregister_task runs these steps in that order in one
 * coroutine and turns the outcome into log lines. request_transform carries a single error code
 * through connect, write and read, so a failure at one stage skips the later ones and is put into
 * words once, after the exchange.
 */
#include "server/hmr_task.h"

#include <cstdlib>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "server/vite_proxy/vite_connection.h"
#include "util/json.h"
#include "util/log.h"
#include "util/result.h"
#include "util/utf8.h"

namespace kelp {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::string_view kTarget = "kelp::server";
constexpr std::string_view kTransformHost = "localhost";
constexpr std::uint16_t kDefaultTransformPort = 5173;
// The endpoint is another process: its answer is bounded, and logged short.
constexpr std::uint64_t kTransformAnswerLimit = 16 * 1024 * 1024;
constexpr std::size_t kLoggedAnswerBytes = 1024;

// The start of an answer for a log line, with its full size when cut.
std::string brief(std::string_view text) {
  if (text.size() <= kLoggedAnswerBytes) return utf8::lossy(text);
  // text[cut] is the first byte left out. While it is a UTF-8 continuation byte the cut moves
  // back, so a split character is dropped whole: one of three bytes starting at 1023 moves the cut
  // from 1024 to 1023.
  std::size_t cut = kLoggedAnswerBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", utf8::lossy(text.substr(0, cut)), text.size());
}

// Posts the path to the hot-transform endpoint; the compact JSON of its
// answer, or the task's error text.
asio::awaitable<Result<std::string, std::string>> request_transform(const std::string& file_path,
                                                                   std::uint16_t port,
                                                                   std::chrono::milliseconds limit) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // One deadline for the whole exchange: a silent endpoint must not hold
  // the task and its socket for ever.
  stream.expires_after(limit);
  const ViteConfig endpoint{std::string(kTransformHost), port};
  boost::system::error_code ec = co_await vite_proxy::connect_to_vite(endpoint, stream, limit);

  // The request is built even when the connect failed, because its target is part of the URL in
  // the error messages below.
  json::Object payload;
  payload["filePath"] = file_path;
  bhttp::request<bhttp::string_body> request{bhttp::verb::post, "/api/vite/hmr-transform", 11};
  request.set(bhttp::field::host, fmt::format("{}:{}", kTransformHost, port));
  request.set(bhttp::field::content_type, "application/json");
  request.body() = json::to_string(payload);
  request.prepare_payload();
  request.keep_alive(false);
  if (!ec) co_await bhttp::async_write(stream, request, vite_proxy::into(ec));

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Set before the read, so that a larger body stops it with body_limit instead of filling memory.
  parser.body_limit(kTransformAnswerLimit);
  if (!ec) co_await bhttp::async_read(stream, buffer, parser, vite_proxy::into(ec));
  // The URL tells whoever reads the log which endpoint was expected.
  const std::string url = fmt::format("http://{}:{}{}", kTransformHost, port, std::string_view(request.target()));
  // The time limit and the size limit have their own texts, so both are tested before the general
  // error.
  if (ec == beast::error::timeout || ec == asio::error::operation_aborted) {
    co_return Err(fmt::format("error sending request for url ({}): no answer within {} ms", url, limit.count()));
  }
  if (ec == bhttp::error::body_limit) {
    co_return Err(fmt::format("error decoding response body from {}: longer than {} bytes", url, kTransformAnswerLimit));
  }
  if (ec) co_return Err(fmt::format("error sending request for url ({}): {}", url, ec.message()));

  const auto& answer = parser.get();
  // Any 2xx status counts as success; otherwise the body is shown as the reason, without parsing
  // it as JSON.
  if (bhttp::to_status_class(answer.result()) != bhttp::status_class::successful) {
    co_return Err("Vite transformation failed: " + brief(answer.body()));
  }
  auto value = json::parse(answer.body());
  if (!value) co_return Err(fmt::format("error decoding response body from {}: {}", url, value.error().to_string()));
  co_return json::to_string(value.value());
}

}  // namespace

std::optional<std::string> hmr_component_name(std::string_view file_path) {
  // Components split at either separator; "." components and trailing
  // separators do not count.
  std::string_view last;
  bool found = false;
  std::size_t start = 0;
  // With no separator left, end becomes size() and start then passes it, which stops the loop. For
  // "src/ui/Button.test.tsx" the last part is "Button.test.tsx" and the result is "Button.test".
  while (start <= file_path.size()) {
    std::size_t end = file_path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = file_path.size();
    std::string_view part = file_path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      last = part;
      found = true;
    }
    start = end + 1;
  }
  if (!found || last == "..") return std::nullopt;
  const std::size_t dot = last.rfind('.');
  // A leading dot belongs to the name, so ".env" stays whole instead of becoming empty.
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

std::uint16_t hmr_transform_port(const char* vite_port) {
  std::string_view text = vite_port != nullptr ? std::string_view(vite_port) : std::string_view("5173");
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultTransformPort;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultTransformPort;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value never exceeds 65535 * 10 + 9 and cannot wrap, however
    // long the text is.
    if (value > 65535) return kDefaultTransformPort;
  }
  return static_cast<std::uint16_t>(value);
}

// The path and the state are taken by value because a background coroutine can outlive the call
// that starts it; references could dangle across the awaits.
asio::awaitable<void> hmr_reregister_task(std::string file_path, ServerState state, HmrTiming timing) {
  asio::steady_timer pause(co_await asio::this_coro::executor, timing.pause);
  co_await pause.async_wait(asio::use_awaitable);

  log::info(kTarget, "Immediately re-registering component for file: {}", file_path);
  const std::string name = hmr_component_name(file_path).value_or("UnknownComponent");
  log::info(kTarget, "Re-registering component '{}' from file: {}", name, file_path);
  {
    // The braces release the lock before the network request, so a slow endpoint does not keep
    // others from the renderer.
    auto guard = co_await state.renderer->mutex.async_lock();
    state.renderer->renderer->clear_script_cache();
  }

  // From here on name serves only the log; the endpoint is sent the full path.
  const std::uint16_t port = hmr_transform_port(std::getenv("VITE_PORT"));
  log::info(kTarget, "Triggering Vite transformation for: {}", file_path);
  auto outcome = co_await request_transform(file_path, port, timing.limit);
  if (!outcome) {
    // A failure ends here, in the log; the script cache stays cleared.
    log::error(kTarget, "Failed to immediately re-register component for {}: {}", file_path, outcome.error());
    co_return;
  }
  log::info(kTarget, "Vite transformation completed: {}", brief(outcome.value()));
  log::info(kTarget, "Component '{}' transformation triggered successfully", name);
}

}  // namespace kelp
