// Finding the terminal behind a resource id for the console ops.
#pragma once

#include "runtime/core/op.h"
#include "runtime/core/resource_table.h"

namespace kelp::runtime::ext {

// Implemented by resources that wrap an operating-system file descriptor,
// so the console ops can reach the terminal behind them.
class FdResource {
 public:
  virtual ~FdResource() = default;
  // Negative once the descriptor is closed.
  virtual int os_fd() const = 0;
};

// The descriptor behind `rid`. Ids 0 to 2 are the standard streams: the I/O
// extension's configured handles, or the process's own. Other ids must name
// an FdResource ("Bad resource ID" otherwise); a closed descriptor is the
// ReferenceError "null or invalid handle".
Result<int, OpError> console_fd(OpCall& call, ResourceId rid);

}  // namespace kelp::runtime::ext
