/*
 * Awaits the scripts of a sequence one at a time, each under the same time limit counted afresh,
 * and gathers their answers until one fails, is refused or does not arrive in time. `generation`
 * is left unset here.
 */
#include "runtime/host/script_sequence.h"

#include "runtime/host/js_runtime_interface.h"
#include "util/timeout.h"

namespace kelp::runtime {

bool ends_sequence(const SequenceStep& step, const Result<json::Value, ServerError>& answer) {
  return !answer || (step.proceed && !step.proceed(answer.value()));
}

boost::asio::awaitable<SequenceOutcome> JsRuntimeInterface::execute_script_sequence(
    std::vector<SequenceStep> steps, std::chrono::milliseconds step_limit) {
  SequenceOutcome outcome;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SequenceStep& step = steps[i];
    auto run = step.await_ms ? execute_script_awaited(step.name, step.script, *step.await_ms)
                             : execute_script(step.name, step.script);
    auto answer = co_await async::with_timeout(std::move(run), step_limit);
    if (!answer) {
      outcome.timed_out = i;
      break;
    }
    // Judged before the move below empties the answer that the check reads.
    const bool last = ends_sequence(step, *answer);
    outcome.answers.push_back(std::move(*answer));
    if (last) break;
  }
  co_return outcome;
}

}  // namespace kelp::runtime
