/*
 * Exposes WebSocket connections to scripts as ops on resource ids. Creating one checks the
 * arguments and the permission, gathers the target's settings and registers a session; connecting,
 * reading, sending and closing then look the session up by its id and pass the work on. The
 * sessions of one op state share an I/O object, created on first use. A script has to create
 * before it connects, and asks for events one at a time.
 */
#include "runtime/ext/websocket/websocket_ops.h"

#include <algorithm>
#include <memory>
#include <string>

#include "runtime/core/binding.h"
#include "runtime/core/op_state.h"
#include "runtime/core/resource_table.h"
#include "runtime/core/runtime.h"
#include "runtime/ext/options/permissions_container.h"
#include "runtime/ext/options/web_options.h"
#include "runtime/ext/web/bytes.h"
#include "runtime/ext/web/platform_extensions.h"
#include "runtime/ext/websocket/websocket_session.h"

namespace kelp::runtime::ext {
namespace {

// The instance's WebSocket I/O thread, started with the first connection.
struct WebSocketThread {
  // Empty until io_of fills it in.
  std::shared_ptr<WebSocketIo> io;
};

// Puts an empty holder into the op state on first use and borrows it again to get a pointer to the
// stored one. Later calls return the same I/O object.
std::shared_ptr<WebSocketIo> io_of(OpState& state) {
  auto* held = state.try_borrow<WebSocketThread>();
  if (held == nullptr) {
    state.put(WebSocketThread{});
    held = state.try_borrow<WebSocketThread>();
  }
  if (!held->io) held->io = std::make_shared<WebSocketIo>();
  return held->io;
}

// An argument that is not a number is reported like an unknown id, as a bad resource.
Result<std::shared_ptr<WebSocketSession>, OpError> session_arg(OpCall& call) {
  auto n = call.number_arg(0);
  if (!n) return Err(OpError::bad_resource());
  return call.resources().get<WebSocketSession>(static_cast<ResourceId>(*n));
}

// Checks the type first, so that numbers or objects in place of a string are refused.
Result<std::string, OpError> string_of(OpCall& call, int i) {
  if (!call.arg(i)->IsString()) return Err(OpError::type_error("expected a string"));
  return call.string_arg(i);
}

// op_ws_create(url, secure, hostname, port, hostHeader, path, protocols) -> rid
OpResult create(OpCall& call) {
  auto url = string_of(call, 0);
  auto hostname = string_of(call, 2);
  auto port = string_of(call, 3);
  auto host_header = string_of(call, 4);
  auto path = string_of(call, 5);
  // Whichever argument was wrong, the script gets this one message.
  if (!url || !hostname || !port || !host_header || !path) return Err(OpError::type_error("invalid WebSocket arguments"));
  // Runs before a session or thread exists, so a refusal leaves nothing to release. The
  // container's own message is kept, under the PermissionDenied class.
  if (const auto* p = call.state().try_borrow<PermissionsContainer>()) {
    if (auto r = p->check_url(*url, "new WebSocket()"); !r) return Err(OpError::of_class("PermissionDenied", r.error().message));
  }
  WebSocketTarget target;
  target.secure = call.arg(1)->BooleanValue(call.isolate());
  target.hostname = *hostname;
  target.port = *port;
  target.host_header = *host_header;
  target.path = *path;
  if (call.arg(6)->IsArray()) {
    auto list = call.arg(6).As<v8::Array>();
    for (std::uint32_t i = 0; i < list->Length(); ++i) {
      v8::Local<v8::Value> v;
      // Reading an element can run a getter that throws; its exception is passed on.
      if (!list->Get(call.context(), i).ToLocal(&v)) return Err(OpError::pending_exception());
      target.protocols.emplace_back(*v8::String::Utf8Value(call.isolate(), v));
    }
  }
  // Without this state the target keeps its defaults for user agent, extra roots and verification.
  if (const auto* s = call.state().try_borrow<WebSocketExtensionState>()) {
    target.user_agent = s->user_agent;
    if (s->root_cert_provider) target.extra_roots_pem = s->root_cert_provider->root_certificates_pem();
    // A present but empty list turns verification off for every host.
    if (s->ignore_cert_errors_for) {
      const auto& hosts = *s->ignore_cert_errors_for;
      // The host name must match an entry exactly. With the list {a}, a connection to a is not
      // verified and one to b is; with no list at all the default stays.
      if (hosts.empty() || std::find(hosts.begin(), hosts.end(), target.hostname) != hosts.end()) {
        target.verify_peer = false;
      }
    }
  }
  // Comes after the checks, so a failed call does not start the I/O thread.
  auto io = io_of(call.state());
  auto session = std::make_shared<WebSocketSession>(io, std::move(target));
  // The I/O object tracks sessions by weak reference, just to close them when it stops; the
  // resource table below holds the owning one.
  io->track(session);
  ResourceId rid = call.resources().add(session);
  return op_value(v8::Integer::NewFromUnsigned(call.isolate(), rid));
}

// op_ws_connect(rid) -> { protocol, extensions }
Result<void, OpError> connect(OpCall& call, PendingOp pending) {
  // An error returned here fails the op at once. Otherwise the session takes over the pending op
  // and settles it later, so the empty result only means that the work has been handed on.
  auto session = session_arg(call);
  if (!session) return Err(session.error());
  (*session)->connect(std::move(pending));
  return {};
}

// op_ws_next_event(rid) -> { kind: "text" | "binary" | "close" | "error", ... }
Result<void, OpError> next_event(OpCall& call, PendingOp pending) {
  // Same hand-over as in connect; the pending op settles with the next message, close or error.
  auto session = session_arg(call);
  if (!session) return Err(session.error());
  (*session)->next_event(std::move(pending));
  return {};
}

// op_ws_send(rid, string | bytes)
OpResult send(OpCall& call) {
  auto session = session_arg(call);
  if (!session) return Err(session.error());
  if (call.arg(1)->IsString()) {
    std::string text = *v8::String::Utf8Value(call.isolate(), call.arg(1));
    (*session)->send(false, std::vector<std::uint8_t>(text.begin(), text.end()));
    return call.undefined();
  }
  // The bytes are copied below because the write happens later on the I/O thread, while the script
  // may already be changing its buffer.
  auto bytes = bytes_arg(call, 1);
  if (!bytes) return Err(bytes.error());
  (*session)->send(true, std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
  // Returning means queued, not sent; op_ws_buffered_amount tells how much is still waiting.
  return call.undefined();
}

// op_ws_buffered_amount(rid) -> number
OpResult buffered_amount(OpCall& call) {
  auto session = session_arg(call);
  // An id that no longer leads to a session answers 0 instead of throwing, so the amount can still
  // be read after release.
  if (!session) return op_value(v8::Number::New(call.isolate(), 0));
  return op_value(v8::Number::New(call.isolate(), static_cast<double>((*session)->buffered_amount())));
}

// op_ws_close(rid, code | undefined, reason): starts the closing handshake.
OpResult close(OpCall& call) {
  auto session = session_arg(call);
  if (!session) return Err(session.error());
  // Stays empty when the script gives no code; the close frame then carries neither code nor
  // reason.
  std::optional<std::uint16_t> code;
  if (call.arg(1)->IsNumber()) code = static_cast<std::uint16_t>(call.arg(1).As<v8::Number>()->Value());
  std::string reason = call.arg(2)->IsString() ? *v8::String::Utf8Value(call.isolate(), call.arg(2)) : "";
  (*session)->request_close(code, std::move(reason));
  return call.undefined();
}

// op_ws_release(rid): drops the connection and its id.
OpResult release(OpCall& call) {
  // The result of closing is ignored, so releasing an id that is already gone is no error.
  auto n = call.number_arg(0);
  if (n) (void)call.resources().close(static_cast<ResourceId>(*n));
  return call.undefined();
}

}  // namespace

// Only connect and next_event are asynchronous, as they wait for the network; the others queue
// work or read a value and return.
std::vector<OpDecl> websocket_ops() {
  return {
      OpDecl::make_sync("op_ws_create", create),
      OpDecl::make_async("op_ws_connect", connect),
      OpDecl::make_async("op_ws_next_event", next_event),
      OpDecl::make_sync("op_ws_send", send),
      OpDecl::make_sync("op_ws_buffered_amount", buffered_amount),
      OpDecl::make_sync("op_ws_close", close),
      OpDecl::make_sync("op_ws_release", release),
  };
}

// Moves its share of the options into the callback, which copies it into the op state for create()
// to read.
Extension websocket_extension(WebOptions options) {
  Extension e;
  e.name = "kelp_websocket";
  e.modules = embedded_modules(e.name, {"websocket.js", "websocketstream.js"});
  e.ops = websocket_ops();
  WebSocketExtensionState kept{std::move(options.user_agent), std::move(options.root_cert_provider),
                               std::move(options.ignore_cert_errors_for)};
  e.op_state_init = [kept = std::move(kept)](OpState& state) { state.put(kept); };
  return e;
}

}  // namespace kelp::runtime::ext
