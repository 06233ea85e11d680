/*
 * Turns errno values into op errors that carry a JavaScript error class and a readable message.
 * Both builders take the class from os_error_class and keep the number in the text, so values that
 * share a class, such as EACCES and EPERM, can still be told apart.
 */
#include "runtime/ext/io/os_error.h"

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
    // On Linux EWOULDBLOCK has the same value, so a case of its own would be a duplicate label.
    case EAGAIN: return "WouldBlock";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case EBUSY: return "Busy";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ELOOP: return "FilesystemLoop";
    default: return "Error";
  }
}

OpError os_op_error(int err) {
  return OpError::of_class(os_error_class(err),
                           std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

// On Linux, error 2 from "open" on "a.txt" reads: No such file or directory (os error 2): open
// 'a.txt'.
OpError os_error(int err, std::string_view operation, const std::string& path) {
  std::string message = std::string(std::strerror(err)) + " (os error " + std::to_string(err) + "): " +
                        std::string(operation);
  if (!path.empty()) message += " '" + path + "'";
  return OpError::of_class(os_error_class(err), std::move(message));
}

}  // namespace kelp::runtime::ext
