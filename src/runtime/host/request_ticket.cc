#include "runtime/host/request_ticket.h"

namespace kelp::runtime {

bool RequestTicket::start(TerminationHandle handle, std::uint64_t token) {
  std::lock_guard lock(mutex_);
  phase_ = Phase::Running;
  handle_.emplace(std::move(handle));
  token_ = token;
  return abandoned_;
}

void RequestTicket::finish() {
  std::lock_guard lock(mutex_);
  phase_ = Phase::Finished;
  handle_.reset();
}

void RequestTicket::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  // The token makes a late call harmless: the core ignores a token that is
  // no longer the current request's.
  if (phase_ == Phase::Running && handle_ && handle_->terminate(token_)) terminated_ = true;
}

bool RequestTicket::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

bool RequestTicket::terminated() const {
  std::lock_guard lock(mutex_);
  return terminated_;
}

}  // namespace kelp::runtime
