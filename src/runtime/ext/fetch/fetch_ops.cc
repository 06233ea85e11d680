/*
 * Runs HTTP/1.1 fetches for script as coroutines on the runtime's io_context. `create` checks
 * permission and copies the request into a FetchCall resource; `send` follows redirects, with a
 * new connection per hop, until it has a final response head; `read` then takes body chunks from
 * that last connection. Script must keep to that order, since a read before the head has arrived
 * finds no parser and looks like an empty body. Parser, buffer and stream are shared between the
 * steps. Results reach script through a PendingOp, whose closure builds the V8 values.
 */
#include "runtime/ext/fetch/fetch_ops.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/core/binding.h"
#include "runtime/core/op_state.h"
#include "runtime/core/resource_table.h"
#include "runtime/core/runtime.h"
#include "runtime/ext/options/permissions_container.h"
#include "runtime/ext/options/web_options.h"
#include "runtime/ext/web/bytes.h"
#include "runtime/ext/web/platform_extensions.h"

namespace kelp::runtime::ext {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// The first request is hop 0, so 20 redirects are followed and a 21st fails, which allows 21
// requests in all.
constexpr int kMaxRedirects = 20;
// Upper bound for a single read; a chunk handed to script is often smaller.
constexpr std::size_t kChunkSize = 64 * 1024;

using Header = std::pair<std::string, std::string>;

// What script learns before the body: the final response's status and headers, and the URLs
// requested on the way to it.
struct FetchResponseHead {
  unsigned status = 0;
  std::string status_text;
  std::vector<Header> headers;
  std::vector<std::string> url_list;
};

// One fetch: its request, the connection of its current hop and the parser
// of the response body.
class FetchCall final : public Resource, public std::enable_shared_from_this<FetchCall> {
 public:
  std::string method;
  std::string url;
  std::vector<Header> headers;
  // Unset means that the request has no body, which is not the same as a body of zero bytes.
  std::optional<std::vector<std::uint8_t>> body;
  // "manual" hands a redirect response back to script and "error" fails the fetch; other values
  // follow it.
  std::string redirect = "follow";
  std::string user_agent;
  // Extra trusted roots (PEM) of the request's HTTP client.
  std::vector<std::string> ca_certs;

  std::string name() const override { return "fetchRequest"; }
  void close() override { cancel(); }

  // The flag is set before the sockets close, so the operation that fails because of the close is
  // reported as an abort and not as a network error. Close errors are ignored, and without a
  // connection just the flag changes.
  void cancel() {
    cancelled_ = true;
    beast::error_code ec;
    if (tls_) beast::get_lowest_layer(*tls_).socket().close(ec);
    if (plain_) plain_->socket().close(ec);
  }

  asio::awaitable<Result<FetchResponseHead, OpError>> send(asio::io_context& io);
  // The next body chunk; empty with `done` at the end.
  asio::awaitable<Result<std::vector<std::uint8_t>, OpError>> read_chunk();

 private:
  asio::awaitable<Result<void, OpError>> connect(asio::io_context& io, const boost::urls::url& target);
  asio::awaitable<Result<void, OpError>> exchange(const boost::urls::url& target);

  // Runs one generic callable on whichever stream is open, so connect() must have succeeded first.
  // Both branches have to return the same type, because the return type is deduced.
  template <class F>
  auto on_stream(F&& f) {
    if (tls_) return f(*tls_);
    return f(*plain_);
  }

  // Tests the flag first, as a socket closed by cancel() fails with an error code of its own. The
  // message names the URL script asked for, even when a later hop failed.
  OpError network_error(const std::string& what, const beast::error_code& ec) const {
    if (cancelled_) return OpError::of_class("DOMExceptionAbortError", "The request was aborted");
    return OpError::type_error("error sending request for url (" + url + "): " + what + ": " + ec.message());
  }

  // Made on the first https hop and reused by later ones. Being declared before the streams, it is
  // destroyed after them.
  std::unique_ptr<asio::ssl::context> ssl_ctx_;
  std::unique_ptr<beast::tcp_stream> plain_;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> tls_;
  // May hold body bytes that arrived together with the header, so it has to survive from
  // exchange() to read_chunk().
  beast::flat_buffer buffer_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
  // Tested after the waits, since cancel() can run while a coroutine is suspended.
  bool cancelled_ = false;
  bool body_done_ = false;
};

// Resolves the host, drops the previous hop's stream and opens a new one. On success exactly one
// of `tls_` and `plain_` is set, which is what on_stream relies on.
asio::awaitable<Result<void, OpError>> FetchCall::connect(asio::io_context& io, const boost::urls::url& target) {
  const bool https = target.scheme() == "https";
  std::string host = target.host_address();
  // The resolver wants a bare address, so "[::1]" becomes "::1".
  if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string port = target.has_port() ? std::string(target.port()) : (https ? "443" : "80");
  beast::error_code ec;
  tcp::resolver resolver(io);
  auto endpoints =
      co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Err(network_error("dns error", ec));
  plain_.reset();
  tls_.reset();
  if (https) {
    if (!ssl_ctx_) {
      ssl_ctx_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      // The system's roots are loaded first and the request's own certificates are added to them,
      // not used in their place.
      ssl_ctx_->set_default_verify_paths();
      for (const auto& pem : ca_certs) {
        beast::error_code add_ec;
        ssl_ctx_->add_certificate_authority(asio::buffer(pem), add_ec);
        if (add_ec) co_return Err(OpError::type_error("invalid CA certificate: " + add_ec.message()));
      }
      // Without this mode a client handshake goes on even when certificate verification fails.
      ssl_ctx_->set_verify_mode(asio::ssl::verify_peer);
    }
    tls_ = std::make_unique<beast::ssl_stream<beast::tcp_stream>>(io, *ssl_ctx_);
    // Must precede the handshake: the name is sent in its first message, and a server with several
    // sites on one address picks its certificate by it.
    if (!SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str())) {
      co_return Err(OpError::type_error("invalid TLS server name: " + host));
    }
    // A valid chain alone would also fit another site's certificate; this ties it to the host
    // being contacted.
    tls_->set_verify_callback(asio::ssl::host_name_verification(host));
    co_await beast::get_lowest_layer(*tls_).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    // A wait can succeed although cancel() ran in the meantime, so the flag counts even when `ec`
    // is clear; network_error then reports the abort.
    if (ec || cancelled_) co_return Err(network_error("tcp connect error", ec));
    co_await tls_->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || cancelled_) co_return Err(network_error("tls handshake error", ec));
  } else {
    plain_ = std::make_unique<beast::tcp_stream>(io);
    co_await plain_->async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || cancelled_) co_return Err(network_error("tcp connect error", ec));
  }
  co_return Result<void, OpError>();
}

// Sends the request and reads no further than the response header. The body stays on the
// connection for read_chunk().
asio::awaitable<Result<void, OpError>> FetchCall::exchange(const boost::urls::url& target) {
  http::request<http::vector_body<std::uint8_t>> req;
  req.method_string(method);
  std::string path = std::string(target.encoded_path());
  if (path.empty()) path = "/";
  if (target.has_query()) path += "?" + std::string(target.encoded_query());
  req.target(path);
  req.version(11);
  req.set(http::field::host, std::string(target.encoded_host_and_port()));
  bool has_accept = false;
  bool has_ua = false;
  for (const auto& [k, v] : headers) {
    // Derived from the URL, the body and the connection handling below, so the caller's values are
    // dropped. The comparison is exact, which means names are expected in lower case.
    if (k == "host" || k == "content-length" || k == "transfer-encoding" || k == "connection") continue;
    if (k == "accept") has_accept = true;
    if (k == "user-agent") has_ua = true;
    // `insert` keeps repeated names as separate fields, where `set` would replace the earlier one.
    req.insert(k, v);
  }
  if (!has_accept) req.set(http::field::accept, "*/*");
  if (!has_ua && !user_agent.empty()) req.set(http::field::user_agent, user_agent);
  // Connections are not reused; each hop opens its own.
  req.set(http::field::connection, "close");
  if (body) {
    // Copied, not moved, because a 307 or 308 redirect sends the same body again.
    req.body() = *body;
    req.prepare_payload();
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    // States the length for methods that normally carry a body, so the server does not have to
    // guess whether one follows.
    req.content_length(0);
  }
  beast::error_code ec;
  co_await on_stream([&](auto& s) { return http::async_write(s, req, asio::redirect_error(asio::use_awaitable, ec)); });
  if (ec || cancelled_) co_return Err(network_error("write error", ec));
  // Bytes left over from the previous hop would otherwise be parsed as the start of this response.
  // The parser is replaced too, as it handles a single message.
  buffer_.clear();
  parser_ = std::make_unique<http::response_parser<http::buffer_body>>();
  // Beast limits body size by default, which would fail large downloads; here the body is streamed
  // and not held as a whole.
  parser_->body_limit(boost::none);
  co_await on_stream(
      [&](auto& s) { return http::async_read_header(s, buffer_, *parser_, asio::redirect_error(asio::use_awaitable, ec)); });
  if (ec || cancelled_) co_return Err(network_error("read error", ec));
  // A response without a body is complete once its header is read, and read_chunk() then returns
  // without touching the connection.
  body_done_ = parser_->is_done();
  co_return Result<void, OpError>();
}

// Repeats connect and exchange for each hop until a response is not to be followed. `method`,
// `body` and `headers` are changed in place on the way, so later hops see the rewritten request.
asio::awaitable<Result<FetchResponseHead, OpError>> FetchCall::send(asio::io_context& io) {
  // Holds the object across the waits, even if script closes the resource meanwhile.
  auto self = shared_from_this();
  FetchResponseHead head;
  std::string current = url;
  for (int hop = 0;; ++hop) {
    auto parsed = boost::urls::parse_uri(current);
    if (!parsed) co_return Err(OpError::type_error("Invalid URL: " + current));
    boost::urls::url target(*parsed);
    // Recorded before connecting, so the list starts with the original URL and ends with the one
    // that answered.
    head.url_list.push_back(current);
    if (auto r = co_await connect(io, target); !r) co_return Err(r.error());
    if (auto r = co_await exchange(target); !r) co_return Err(r.error());
    const auto& res = parser_->get();
    const unsigned status = res.result_int();
    const bool is_redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    auto location = res.find(http::field::location);
    // A redirect status without a Location header is returned as an ordinary response.
    if (is_redirect && location != res.end() && redirect != "manual") {
      if (redirect == "error") co_return Err(OpError::type_error("Fetch failed: redirect mode is set to error: " + current));
      if (hop >= kMaxRedirects) co_return Err(OpError::type_error("Fetch failed: too many redirects"));
      boost::urls::url next = target;
      // A string of its own, since the parsed reference below is only a view into it.
      const std::string location_text(location->value());
      auto ref = boost::urls::parse_uri_reference(location_text);
      if (!ref || !next.resolve(*ref)) co_return Err(OpError::type_error("Invalid redirect location"));
      // A POST answered with 302 goes on as a GET without body and content type; after a 307 it
      // stays a POST with both. HEAD remains HEAD even after a 303.
      if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        if (method != "HEAD") method = "GET";
        body.reset();
        std::erase_if(headers, [](const Header& h) { return h.first == "content-type"; });
      }
      current = std::string(next.buffer());
      // Reused here just to close this hop's socket. The flag it sets must be cleared at once, or
      // the next connect would report an abort.
      cancel();
      cancelled_ = false;
      continue;
    }
    head.status = status;
    head.status_text = std::string(res.reason());
    for (const auto& field : res) {
      std::string name(field.name_string());
      // The cast matters: tolower is undefined for negative values, which a plain char can hold.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      head.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    // The parser does not know the request's method and would wait for the body that
    // Content-Length announces, though none follows a HEAD.
    if (method == "HEAD") body_done_ = true;
    co_return head;
  }
}

// An empty result means the end of the body, so the loop goes on until it has at least one byte or
// the parser is done.
asio::awaitable<Result<std::vector<std::uint8_t>, OpError>> FetchCall::read_chunk() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> out;
  if (body_done_ || !parser_) co_return out;
  std::vector<std::uint8_t> chunk(kChunkSize);
  while (out.empty() && !body_done_) {
    // The parser writes into this window and lowers `size` by what it used, so both fields are set
    // again before each read.
    parser_->get().body().data = chunk.data();
    parser_->get().body().size = chunk.size();
    beast::error_code ec;
    // One read may take in framing alone, such as a chunk-size line, and add no body bytes; the
    // loop then reads again.
    co_await on_stream([&](auto& s) { return http::async_read_some(s, buffer_, *parser_, asio::redirect_error(asio::use_awaitable, ec)); });
    // Means only that the window is full, which is normal for a body larger than one chunk.
    if (ec == http::error::need_buffer) ec = {};
    if (ec || cancelled_) co_return Err(network_error("error reading a body from connection", ec));
    // `size` now holds the unused room: 61440 left of 65536 means that 4096 bytes arrived.
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(chunk.size() - parser_->get().body().size));
    body_done_ = parser_->is_done();
  }
  co_return out;
}

// A value that is not a number is reported as a bad resource, not as a type error.
Result<std::shared_ptr<FetchCall>, OpError> call_arg(OpCall& call) {
  auto n = call.number_arg(0);
  if (!n) return Err(OpError::bad_resource());
  return call.resources().get<FetchCall>(static_cast<ResourceId>(*n));
}

// op_fetch_create(method, url, [[name, value]], body | null, redirect,
// caCerts | null) -> rid
OpResult create(OpCall& call) {
  auto fetch = std::make_shared<FetchCall>();
  auto method = call.string_arg(0);
  auto url = call.string_arg(1);
  auto redirect = call.string_arg(4);
  if (!method || !url || !redirect) return Err(OpError::type_error("invalid fetch arguments"));
  fetch->method = *method;
  fetch->url = *url;
  fetch->redirect = *redirect;
  // Runs before the resource is added, so a refused URL gets no number to send with. The refusal's
  // message is kept under the PermissionDenied class.
  if (const auto* p = call.state().try_borrow<PermissionsContainer>()) {
    if (auto r = p->check_url(*url, "fetch()"); !r) return Err(OpError::of_class("PermissionDenied", r.error().message));
  }
  if (const auto* s = call.state().try_borrow<FetchExtensionState>()) fetch->user_agent = s->user_agent;
  if (call.arg(2)->IsArray()) {
    auto list = call.arg(2).As<v8::Array>();
    for (std::uint32_t i = 0; i < list->Length(); ++i) {
      v8::Local<v8::Value> pair;
      // Entries that are not arrays are skipped, not reported.
      if (!list->Get(call.context(), i).ToLocal(&pair) || !pair->IsArray()) continue;
      v8::Local<v8::Value> k, v;
      if (!pair.As<v8::Array>()->Get(call.context(), 0).ToLocal(&k) ||
          !pair.As<v8::Array>()->Get(call.context(), 1).ToLocal(&v)) {
        // An empty result means that script code threw during the read, so the exception is
        // already waiting in the isolate.
        return Err(OpError::pending_exception());
      }
      fetch->headers.emplace_back(*v8::String::Utf8Value(call.isolate(), k), *v8::String::Utf8Value(call.isolate(), v));
    }
  }
  if (!call.arg(3)->IsNullOrUndefined()) {
    auto bytes = bytes_arg(call, 3);
    if (!bytes) return Err(bytes.error());
    // Copied, so that script can change or drop its buffer while the request is under way.
    fetch->body.emplace(bytes->begin(), bytes->end());
  }
  if (call.arg(5)->IsArray()) {
    auto list = call.arg(5).As<v8::Array>();
    for (std::uint32_t i = 0; i < list->Length(); ++i) {
      v8::Local<v8::Value> pem;
      if (!list->Get(call.context(), i).ToLocal(&pem)) return Err(OpError::pending_exception());
      fetch->ca_certs.emplace_back(*v8::String::Utf8Value(call.isolate(), pem));
    }
  }
  ResourceId rid = call.resources().add(fetch);
  return op_value(v8::Integer::NewFromUnsigned(call.isolate(), rid));
}

// op_fetch_send(rid) -> { status, statusText, headers, urlList }
Result<void, OpError> send(OpCall& call, PendingOp pending) {
  auto fetch = call_arg(call);
  if (!fetch) return Err(fetch.error());
  auto& io = call.runtime().io_context();
  // co_spawn keeps the lambda and its captures alive until the coroutine ends, so `fetch` outlives
  // a close from script. Once spawned, failures go through `pending`; errors found before this are
  // returned directly.
  asio::co_spawn(
      io,
      [fetch = *fetch, &io, pending = std::make_shared<PendingOp>(std::move(pending))]() -> asio::awaitable<void> {
        auto head = co_await fetch->send(io);
        if (!head) {
          pending->reject(head.error());
          co_return;
        }
        // The head is plain C++ data up to here; V8 objects are made inside the closure, which is
        // given the isolate and context.
        pending->settle([head = std::move(head).value()](v8::Isolate* isolate, v8::Local<v8::Context> context) -> OpResult {
          auto obj = v8::Object::New(isolate);
          auto headers = v8::Array::New(isolate, static_cast<int>(head.headers.size()));
          for (std::size_t i = 0; i < head.headers.size(); ++i) {
            v8::Local<v8::Value> pair[] = {v8_string(isolate, head.headers[i].first), v8_string(isolate, head.headers[i].second)};
            (void)headers->Set(context, static_cast<std::uint32_t>(i), v8::Array::New(isolate, pair, 2)).FromMaybe(false);
          }
          auto urls = v8::Array::New(isolate, static_cast<int>(head.url_list.size()));
          for (std::size_t i = 0; i < head.url_list.size(); ++i) {
            (void)urls->Set(context, static_cast<std::uint32_t>(i), v8_string(isolate, head.url_list[i])).FromMaybe(false);
          }
          (void)obj->Set(context, v8_string(isolate, "status"), v8::Integer::NewFromUnsigned(isolate, head.status)).FromMaybe(false);
          (void)obj->Set(context, v8_string(isolate, "statusText"), v8_string(isolate, head.status_text)).FromMaybe(false);
          (void)obj->Set(context, v8_string(isolate, "headers"), headers).FromMaybe(false);
          (void)obj->Set(context, v8_string(isolate, "urlList"), urls).FromMaybe(false);
          return op_value(obj);
        });
      },
      asio::detached);
  return {};
}

// op_fetch_read(rid) -> Uint8Array, or null at the end of the body
Result<void, OpError> read(OpCall& call, PendingOp pending) {
  auto fetch = call_arg(call);
  if (!fetch) return Err(fetch.error());
  // Reads on one fetch must not overlap, since they share its parser, buffer and stream. Script
  // should wait for one result before asking for the next.
  asio::co_spawn(
      call.runtime().io_context(),
      [fetch = *fetch, pending = std::make_shared<PendingOp>(std::move(pending))]() -> asio::awaitable<void> {
        auto chunk = co_await fetch->read_chunk();
        if (!chunk) {
          pending->reject(chunk.error());
          co_return;
        }
        pending->settle([bytes = std::move(chunk).value()](v8::Isolate* isolate, v8::Local<v8::Context>) -> OpResult {
          if (bytes.empty()) return op_value(v8::Null(isolate));
          return op_value(new_uint8_array(isolate, bytes));
        });
      },
      asio::detached);
  return {};
}

// op_fetch_cancel(rid): aborts the request; pending reads fail.
OpResult cancel(OpCall& call) {
  auto fetch = call_arg(call);
  // An unknown number is ignored. The resource keeps its place in the table until it is closed.
  if (fetch) (*fetch)->cancel();
  return call.undefined();
}

// op_fetch_close(rid): drops the request and its connection.
OpResult close_call(OpCall& call) {
  auto n = call.number_arg(0);
  if (n) (void)call.resources().close(static_cast<ResourceId>(*n));
  return call.undefined();
}

}  // namespace

std::vector<OpDecl> fetch_ops() {
  return {
      OpDecl::make_sync("op_fetch_create", create),
      OpDecl::make_async("op_fetch_send", send),
      OpDecl::make_async("op_fetch_read", read),
      OpDecl::make_sync("op_fetch_cancel", cancel),
      OpDecl::make_sync("op_fetch_close", close_call),
  };
}

Extension fetch_extension(WebOptions options) {
  Extension e;
  e.name = "kelp_fetch";
  e.modules = embedded_modules(e.name, {"headers.js", "formdata.js", "http_client.js", "request.js", "response.js",
                                        "fetch.js", "eventsource.js", "body.js"});
  e.ops = fetch_ops();
  // Filled by position, so the order here has to follow the fields of FetchExtensionState.
  // `create` copies the user agent from this state into each call.
  FetchExtensionState kept{options.user_agent,
                           std::move(options.root_cert_provider),
                           std::move(options.proxy),
                           options.request_hook,
                           std::move(options.ignore_cert_errors_for),
                           std::move(options.client_cert),
                           std::move(options.file_fetch_handler),
                           options.client_hook,
                           std::move(options.dns_resolver)};
  // `kept` is copied on each run, not moved, so the initialiser can serve more than one op state.
  e.op_state_init = [kept = std::move(kept)](OpState& state) { state.put(kept); };
  return e;
}

}  // namespace kelp::runtime::ext
