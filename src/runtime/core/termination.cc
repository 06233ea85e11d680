#include "runtime/core/termination.h"

#include <v8.h>

namespace kelp::runtime {

std::uint64_t TerminationState::begin() {
  std::lock_guard lock(mutex_);
  current_ = next_++;
  return current_;
}

void TerminationState::end(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  if (current_ != token) return;
  current_ = 0;
  // A request that arrived after the work finished must not stay armed
  // for the next piece of work.
  if (isolate_) isolate_->CancelTerminateExecution();
}

bool TerminationState::terminate(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  if (!isolate_ || token == 0 || current_ != token) return false;
  isolate_->TerminateExecution();
  return true;
}

bool TerminationState::terminate_current() {
  std::lock_guard lock(mutex_);
  if (!isolate_ || current_ == 0) return false;
  isolate_->TerminateExecution();
  return true;
}

void TerminationState::detach() {
  std::lock_guard lock(mutex_);
  isolate_ = nullptr;
}

}  // namespace kelp::runtime
