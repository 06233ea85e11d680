/*
 * Gives page JavaScript synchronous access to the standard streams of the process. The write, read
 * and terminal ops each pass their first argument through std_fd and then make the system call on
 * that descriptor, so a blocking read or write holds the calling thread. Failed reads and writes
 * come back as op errors built from errno.
 */
#include "runtime/ext/io/io_ops.h"

#include <unistd.h>

#include <cerrno>

#include "runtime/core/binding.h"
#include "runtime/core/op_state.h"
#include "runtime/ext/io/os_error.h"
#include "runtime/ext/web/bytes.h"

namespace kelp::runtime::ext {
namespace {

Result<int, OpError> std_fd(OpCall& call) {
  auto n = call.number_arg(0);
  if (!n || *n < 0 || *n > 2) return Err(OpError::bad_resource());
  return static_cast<int>(*n);
}

// The returned count can be smaller than the data, since one write may take only part of it; the
// caller must send the rest.
OpResult io_write(OpCall& call) {
  auto fd = std_fd(call);
  if (!fd) return Err(fd.error());
  auto data = bytes_arg(call, 1);
  if (!data) return Err(data.error());
  ssize_t n;
  do {
    n = ::write(*fd, data->data(), data->size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Err(os_error(errno, "write", ""));
  return op_value(v8::Number::New(call.isolate(), static_cast<double>(n)));
}

// Returns 0 at end of input, and also when the view has length 0.
OpResult io_read(OpCall& call) {
  auto fd = std_fd(call);
  if (!fd) return Err(fd.error());
  if (!call.arg(1)->IsUint8Array()) return Err(OpError::type_error("expected a Uint8Array"));
  auto view = call.arg(1).As<v8::Uint8Array>();
  auto* base = static_cast<std::uint8_t*>(view->Buffer()->GetBackingStore()->Data());
  ssize_t n;
  do {
    // The view may start inside its buffer: offset 16 with length 8 fills bytes 16 to 23. Without
    // storage there is no address to add the offset to, so null is passed.
    n = ::read(*fd, base == nullptr ? nullptr : base + view->ByteOffset(), view->ByteLength());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Err(os_error(errno, "read", ""));
  return op_value(v8::Number::New(call.isolate(), static_cast<double>(n)));
}

OpResult io_is_terminal(OpCall& call) {
  auto fd = std_fd(call);
  if (!fd) return Err(fd.error());
  return op_value(v8::Boolean::New(call.isolate(), ::isatty(*fd) == 1));
}

// Closing a standard stream would close it for the whole process; refused.
OpResult io_close_std(OpCall&) { return Err(OpError::of_class("NotSupported", "closing a standard stream is not supported")); }

}  // namespace

std::vector<OpDecl> io_ops() {
  return {
      OpDecl::make_sync("op_io_write_sync", io_write),
      OpDecl::make_sync("op_io_read_sync", io_read),
      OpDecl::make_sync("op_io_is_terminal", io_is_terminal),
      OpDecl::make_sync("op_io_close_std", io_close_std),
  };
}

Extension io_extension(std::optional<Stdio> stdio) {
  Extension e = extension_with_modules("kelp_io", {"io.js"});
  e.ops = io_ops();
  if (stdio) {
    // Duplicated once, here; every op state this extension initialises shares that copy.
    auto copy = std::make_shared<Stdio>(copy_stdio(*stdio));
    e.op_state_init = [copy](OpState& state) { state.put(copy); };
  }
  return e;
}

}  // namespace kelp::runtime::ext
