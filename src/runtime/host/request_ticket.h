// Links a waiting caller to its request on the JavaScript thread, so a caller
// that gives up while its script runs stops that script, and only that one.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "runtime/core/termination.h"

namespace kelp::runtime {

class RequestTicket {
 public:
  // JavaScript thread: the request starts under `token`. True when the
  // caller had already given up.
  bool start(TerminationHandle handle, std::uint64_t token);
  // JavaScript thread: the request's work is over; later give-ups do nothing.
  void finish();
  // Caller: stops waiting. Terminates the request's execution if it runs.
  void abandon();

  bool abandoned() const;
  // Whether abandon() stopped a running execution.
  bool terminated() const;

 private:
  enum class Phase { Queued, Running, Finished };
  mutable std::mutex mutex_;
  Phase phase_ = Phase::Queued;
  bool abandoned_ = false;
  bool terminated_ = false;
  std::optional<TerminationHandle> handle_;
  std::uint64_t token_ = 0;
};

}  // namespace kelp::runtime
