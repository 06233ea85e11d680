#include "runtime/ext/http_runtime/http_runtime_extension.h"

#include <cstdint>
#include <memory>
#include <optional>

#include "runtime/core/binding.h"
#include "runtime/ext/http_runtime/stream_resources.h"
#include "runtime/ext/io/os_error.h"

namespace kelp::runtime::ext {
namespace {

// A number or big integer, wrapped to 32 bits.
Result<std::int32_t, OpError> i32_arg(OpCall& call, int i) {
  auto v = call.arg(i);
  if (v->IsNumber()) return v->Int32Value(call.context()).FromMaybe(0);
  if (v->IsBigInt()) return static_cast<std::int32_t>(v.As<v8::BigInt>()->Int64Value());
  return Err(OpError::type_error("expected i32"));
}

OpError io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_op_error(ec.value());
  return OpError::error(ec.message());
}

OpError reunite_error() { return OpError::error("tried to reunite halves that are not from the same socket"); }

// Moves the stream out of the table into a new HTTP connection; none when
// `rid` names no resource of this type. Every failure leaves the table as it
// was: a stream that something else still holds stays under its id, so its
// holders can go on using and closing it.
template <class StreamResource>
Result<std::optional<ResourceId>, OpError> start_on(OpCall& call, ResourceId rid, const char* in_use,
                                                    const char* scheme) {
  auto found = call.resources().get<StreamResource>(rid);
  if (!found) return std::optional<ResourceId>();
  std::shared_ptr<StreamResource> resource = std::move(found).value();
  // One reference in the table, one here.
  if (resource.use_count() > 2) return Err(OpError::of_class("Busy", in_use));
  auto stream = resource->reunite();
  if (!stream) return Err(reunite_error());
  boost::system::error_code ec;
  auto local = stream->lowest_layer().local_endpoint(ec);
  if (ec) return Err(io_error(ec));
  (void)call.resources().take(rid);
  auto conn = std::make_shared<HttpConnResource>(ConnectionStream(std::move(stream)), local, scheme);
  return std::optional<ResourceId>(call.resources().add(std::move(conn)));
}

// op_http_start(rid) -> rid of the "httpConn" resource
OpResult op_http_start(OpCall& call) {
  auto arg = i32_arg(call, 0);
  if (!arg) return Err(arg.error());
  auto rid = static_cast<ResourceId>(*arg);
  auto tcp = start_on<TcpStreamResource>(call, rid, "TCP stream is currently in use", "http");
  if (!tcp) return Err(tcp.error());
  if (*tcp) return op_value(v8::Integer::NewFromUnsigned(call.isolate(), **tcp));
  auto tls = start_on<TlsStreamResource>(call, rid, "TLS stream is currently in use", "https");
  if (!tls) return Err(tls.error());
  if (*tls) return op_value(v8::Integer::NewFromUnsigned(call.isolate(), **tls));
  return Err(OpError::bad_resource());
}

}  // namespace

Extension http_runtime_extension() {
  Extension e;
  e.name = kHttpRuntimeExtensionName;
  e.ops = {OpDecl::make_sync("op_http_start", op_http_start)};
  return e;
}

}  // namespace kelp::runtime::ext
