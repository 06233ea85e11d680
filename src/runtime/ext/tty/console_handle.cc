/*
 * Finds the OS file descriptor behind a resource id, treating ids 0 to 2 as the standard streams,
 * which the embedder may have redirected, and looking up higher ids in the resource table.
 */
#include "runtime/ext/tty/console_handle.h"

#include <memory>
#include <variant>

#include "runtime/core/op_state.h"
#include "runtime/ext/options/extension_options.h"

namespace kelp::runtime::ext {
namespace {

OpError invalid_handle() { return OpError::of_class("ReferenceError", "null or invalid handle"); }

int std_stream_fd(OpCall& call, ResourceId rid) {
  const auto* stdio = call.state().try_borrow<std::shared_ptr<Stdio>>();
  if (stdio == nullptr || !*stdio) return static_cast<int>(rid);
  const StdioMember& member = rid == 0 ? (*stdio)->in : rid == 1 ? (*stdio)->out : (*stdio)->err;
  if (const auto* handle = std::get_if<std::shared_ptr<FileHandle>>(&member); handle != nullptr && *handle) {
    return (*handle)->fd();
  }
  // A stream with no file handle of its own falls back to the process's descriptor of the same
  // number, so id 1 gives 1.
  return static_cast<int>(rid);
}

}  // namespace

Result<int, OpError> console_fd(OpCall& call, ResourceId rid) {
  int fd = -1;
  if (rid <= 2) {
    fd = std_stream_fd(call, rid);
  } else {
    auto resource = call.resources().get<Resource>(rid);
    if (!resource) return Err(resource.error());
    const auto* with_fd = dynamic_cast<const FdResource*>(resource.value().get());
    if (with_fd == nullptr) return Err(OpError::bad_resource());
    fd = with_fd->os_fd();
  }
  // Covers both branches, since a handle or a resource may report a negative descriptor.
  if (fd < 0) return Err(invalid_handle());
  return fd;
}

}  // namespace kelp::runtime::ext
