// A short run of scripts served back to back on the JavaScript thread, so a
// caller that needs several crosses once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errors/server_error.h"
#include "util/json.h"
#include "util/result.h"

namespace kelp::runtime {

// One script of a sequence, run as execute_script (or, with `await_ms`,
// execute_script_awaited) would run it.
struct SequenceStep {
  std::string name;
  std::string script;
  std::optional<std::uint64_t> await_ms = std::nullopt;
  // When set, a successful answer it refuses ends the sequence there. Runs
  // on the JavaScript thread: it must be quick and touch nothing shared.
  std::function<bool(const json::Value&)> proceed = nullptr;
};

struct SequenceOutcome {
  // One answer per step that ran, in order; a failure ends the list.
  std::vector<Result<json::Value, ServerError>> answers;
  // The step whose wait ran out; nothing after it ran, and no answer came
  // back (the answers travel together).
  std::optional<std::size_t> timed_out;
  // The runtime instance the steps ran in, when the runtime tells.
  std::optional<std::uint64_t> generation;
};

// Whether the sequence stops after `step` answered `answer`: a failure, or
// an answer its check refuses.
bool ends_sequence(const SequenceStep& step, const Result<json::Value, ServerError>& answer);

// Which step the JavaScript thread is on and since when; the caller bounds
// each step's wait from it.
class SequenceProgress {
 public:
  using Clock = std::chrono::steady_clock;

  explicit SequenceProgress(Clock::time_point sent = Clock::now()) : started_(sent) {}

  void begin(std::size_t step) {
    std::lock_guard lock(mutex_);
    step_ = step;
    started_ = Clock::now();
  }

  struct Position {
    std::size_t step;
    Clock::time_point started;
  };
  Position position() const {
    std::lock_guard lock(mutex_);
    return {step_, started_};
  }

 private:
  mutable std::mutex mutex_;
  std::size_t step_ = 0;
  Clock::time_point started_;
};

}  // namespace kelp::runtime
