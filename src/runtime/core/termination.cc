/*
 * Numbers pieces of work and accepts a stop request just for the number that is current, with one
 * mutex ordering begin, end and requests from other threads. Numbers start at 1 and are not
 * reused, so 0 can mean that nothing runs, and a requested_ left over from finished work never
 * matches later work.
 */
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
  // With 1 and then 2 begun, end(1) changes nothing and 2 stays stoppable.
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
  requested_ = token;
  // Runs with mutex_ held, so a waker that called back into this object would deadlock.
  if (waker_) waker_();
  return true;
}

bool TerminationState::terminate_current() {
  std::lock_guard lock(mutex_);
  if (!isolate_ || current_ == 0) return false;
  isolate_->TerminateExecution();
  requested_ = current_;
  if (waker_) waker_();
  return true;
}

bool TerminationState::requested() {
  std::lock_guard lock(mutex_);
  return current_ != 0 && requested_ == current_;
}

void TerminationState::forgive() {
  std::lock_guard lock(mutex_);
  if (current_ != 0 && requested_ == current_) requested_ = 0;
  if (isolate_) isolate_->CancelTerminateExecution();
}

void TerminationState::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

void TerminationState::detach() {
  std::lock_guard lock(mutex_);
  isolate_ = nullptr;
  waker_ = nullptr;
}

}  // namespace kelp::runtime
