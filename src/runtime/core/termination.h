// Stopping runaway JavaScript from another thread, one request at a time.
//
// The JavaScript thread opens a RequestScope around each piece of work; a
// watchdog on another thread calls TerminationHandle::terminate with that
// scope's token. A token that is no longer current is ignored, so a late
// request never hits the work that follows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace v8 {
class Isolate;
}

namespace kelp::runtime {

class TerminationState {
 public:
  explicit TerminationState(v8::Isolate* isolate) : isolate_(isolate) {}

  std::uint64_t begin();
  void end(std::uint64_t token);
  // Stops the JavaScript that runs and, through the waker, the event loop's
  // wait, so work that waits (a timer, a top-level await) ends too.
  bool terminate(std::uint64_t token);
  // Terminates the work that runs now, whichever it is (shutdown).
  bool terminate_current();
  // JavaScript thread: the current work was asked to stop.
  bool requested();
  // JavaScript thread: a stop requested for the current work is withdrawn
  // (it was meant for one callback, which has ended).
  void forgive();
  // Called from the terminating thread; must be thread-safe.
  void set_waker(std::function<void()> waker);
  // The isolate is gone; later requests do nothing.
  void detach();

 private:
  std::mutex mutex_;
  v8::Isolate* isolate_;
  std::function<void()> waker_;
  std::uint64_t current_ = 0;
  std::uint64_t next_ = 1;
  std::uint64_t requested_ = 0;
};

class TerminationHandle {
 public:
  explicit TerminationHandle(std::shared_ptr<TerminationState> state) : state_(std::move(state)) {}
  // True when the request was still running and termination was requested.
  bool terminate(std::uint64_t token) const { return state_->terminate(token); }
  bool terminate_current() const { return state_->terminate_current(); }
  void forgive() const { state_->forgive(); }

 private:
  std::shared_ptr<TerminationState> state_;
};

class RequestScope {
 public:
  explicit RequestScope(std::shared_ptr<TerminationState> state) : state_(std::move(state)), token_(state_->begin()) {}
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
  ~RequestScope() { state_->end(token_); }
  std::uint64_t token() const { return token_; }

 private:
  std::shared_ptr<TerminationState> state_;
  std::uint64_t token_;
};

}  // namespace kelp::runtime
