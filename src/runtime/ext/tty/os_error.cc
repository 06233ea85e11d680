/*
 * Turns an errno value into an op error by picking a class name from a fixed table and building
 * the message from the system's own text and the number.
 */
#include "runtime/ext/tty/os_error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace kelp::runtime::ext {

const char* os_error_class(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EEXIST: return "AlreadyExists";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EPIPE: return "BrokenPipe";
    case EAGAIN: return "WouldBlock";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case EBUSY: return "Busy";
    default: return "Error";
  }
}

// On Linux, ENOENT (2) gives class "NotFound" and the message "No such file or directory (os error
// 2)".
OpError os_op_error(int err) {
  return OpError::of_class(os_error_class(err),
                           std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

}  // namespace kelp::runtime::ext
