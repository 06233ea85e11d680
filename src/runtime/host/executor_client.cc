/*
 * Turns each runtime call into one queued request and a coroutine that waits for its one-shot
 * reply. The public methods pack their arguments into a request body and leave the rest to three
 * helpers: one waits without a limit, one under a single overall limit, one under a limit per
 * script of a sequence. Each helper arms an AbandonGuard before sending and dismisses it once the
 * wait for a reply is over or the queue proves closed; leaving in between, by timeout or
 * cancellation, gives the request up. The coroutines hold their own copy of the sender, so a
 * pending call keeps the queue open.
 */
#include "runtime/host/executor_client.h"

#include <chrono>
#include <cstdint>
#include <optional>

#include "runtime/host/function_call_script.h"
#include "util/timeout.h"

namespace kelp::runtime {
namespace {

namespace asio = boost::asio;

// Gives up on the request unless dismissed: runs when the pending operation
// is cancelled or destroyed while its request is queued or being served.
// A request still in the queue is taken back, so it never runs.
class AbandonGuard {
 public:
  // With a null `queue` the guard only marks the ticket, and a request still queued stays there. A
  // non-null `queue` must outlive the guard.
  explicit AbandonGuard(std::shared_ptr<RequestTicket> ticket, const JsRequestSender* queue = nullptr)
      : ticket_(std::move(ticket)), queue_(queue) {}
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;
  ~AbandonGuard() {
    if (!ticket_) return;
    // Marked before the queue is searched, so a request the JavaScript thread takes in between
    // already carries the mark. The ticket identifies the request, as each one is made with its
    // own.
    ticket_->abandon();
    if (queue_) (void)queue_->withdraw_if([this](const JsRequest& r) { return r.ticket == ticket_; });
  }
  void dismiss() { ticket_.reset(); }

 private:
  std::shared_ptr<RequestTicket> ticket_;
  const JsRequestSender* queue_;
};

// How long a caller whose request an idle JavaScript thread took at once
// watches for its reply before it parks.
// A short request is answered within this, and the caller is then spared
// being parked and woken by another thread.
constexpr std::chrono::microseconds kReplySpin{60};

// Spins instead of suspending, so it holds the calling thread for the whole watch. The clock is
// read only on every 16th pass (i = 15, 31, ...), which keeps most passes down to the check of
// `answer`. False means only that nothing came yet; the caller must still wait for the reply.
template <class T>
bool watch_for_reply(const async::OneShotReceiver<T>& answer) {
  const auto until = std::chrono::steady_clock::now() + kReplySpin;
  for (int i = 0;; ++i) {
    if (answer.settled()) return true;
    if ((i & 15) == 15 && std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// Empty when the limit ran out; otherwise the reply, or the error that stands in for it.
template <class T>
using Answer = std::optional<Result<T, ServerError>>;

// ServedAtOnce comes only from the immediate attempt; a request that had to wait for room reports
// Sent, and its caller parks without spinning.
enum class Sending { Sent, ServedAtOnce, TimedOut, Closed };

// Queues `request`, waiting at most `limit` for room in a full queue.
asio::awaitable<Sending> send_within(JsRequestSender& sender, JsRequest& request, std::chrono::milliseconds limit) {
  bool served_at_once = false;
  // The immediate attempt needs no timer. On Full the same request is moved into the waiting send,
  // so this relies on a full queue leaving `request` intact.
  switch (sender.try_send(request, &served_at_once)) {
    case JsRequestSender::TrySend::Sent:
      co_return served_at_once ? Sending::ServedAtOnce : Sending::Sent;
    case JsRequestSender::TrySend::Full: {
      auto sent = co_await async::with_timeout(sender.send(std::move(request)), limit);
      if (!sent) co_return Sending::TimedOut;
      co_return *sent ? Sending::Sent : Sending::Closed;
    }
    case JsRequestSender::TrySend::Closed:
      break;
  }
  co_return Sending::Closed;
}

// A round trip that answers nothing once `limit` runs out; the request is
// then abandoned like any other given up. Only waits that park arm a timer,
// and a caller served at once watches for a short reply without parking.
template <class T, class Make>
asio::awaitable<Answer<T>> round_trip_within(JsRequestSender sender, Make make, std::string suffix,
                                             std::chrono::milliseconds limit, async::AsyncMutex::Guard order = {}) {
  // Nothing is sent once the limit has run out.
  if (limit <= std::chrono::milliseconds(0)) co_return std::nullopt;
  // One start time covers both waits, for room and for the reply. Spent time is rounded down to
  // whole milliseconds: with a limit of 500 ms and 120.7 ms spent, 380 ms are left. Once the limit
  // is used up the result is zero, not negative.
  const auto start = std::chrono::steady_clock::now();
  const auto left = [&] {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return spent < limit ? limit - spent : std::chrono::milliseconds(0);
  };
  auto [reply, answer] = async::make_oneshot<Result<T, ServerError>>();
  JsRequest request{make(std::move(reply))};
  // Takes its share of the ticket before the request is moved into the queue. `sender` lives in
  // the coroutine frame and is destroyed after the guard, so the pointer stays valid.
  AbandonGuard guard(request.ticket, &sender);
  const Sending sending = co_await send_within(sender, request, left());
  // Released before the reply is awaited, whatever the sending gave; holding it longer would make
  // the next holder wait for this script to finish.
  order.unlock();
  if (sending == Sending::TimedOut) co_return std::nullopt;
  if (sending == Sending::Closed) {
    // Nothing was queued, so there is no request to abandon or withdraw.
    guard.dismiss();
    co_return Err(ServerError::js_runtime("JS executor channel closed" + suffix));
  }
  const bool served_at_once = sending == Sending::ServedAtOnce;
  std::optional<Result<T, ServerError>> result;
  if (served_at_once && watch_for_reply(answer)) {
    result = answer.try_receive();
  } else {
    // Also reached when the short watch saw no reply; the time spent watching is already taken off
    // by `left()`.
    auto received = co_await async::with_timeout(answer.receive(), left());
    if (!received) co_return std::nullopt;
    result = std::move(*received);
  }
  guard.dismiss();
  // An empty result means the reply's sending end went away without an answer.
  if (!result) co_return Err(ServerError::js_runtime("JS executor failed to respond" + suffix));
  co_return std::move(*result);
}

// Sends the sequence and waits for its outcome, each step's wait bounded by
// `step_limit` from the step's start as the JavaScript thread reports it.
asio::awaitable<SequenceOutcome> sequence_round_trip(JsRequestSender sender, std::vector<SequenceStep> steps,
                                                    std::chrono::milliseconds step_limit,
                                                    std::chrono::steady_clock::time_point start,
                                                    async::AsyncMutex::Guard order) {
  using Clock = std::chrono::steady_clock;
  SequenceOutcome outcome;
  // No steps means an empty outcome, with no request sent; `order` is then released when the
  // coroutine's parameters are destroyed.
  if (steps.empty()) co_return outcome;
  // Shared with the JavaScript thread, which moves the position on as steps start; until then it
  // holds the caller's `start`.
  auto progress = std::make_shared<SequenceProgress>(start);
  // The wait left to the step under way; nothing once it ran out.
  const auto left = [&]() -> std::optional<std::chrono::milliseconds> {
    const auto at = progress->position();
    const auto now = Clock::now();
    if (now - at.started >= step_limit) {
      outcome.timed_out = at.step;
      return std::nullopt;
    }
    // Rounded up so that a wait is at least 1 ms: with 0.4 ms left, rounding down would give a
    // zero wait and make the loop below spin.
    return std::chrono::ceil<std::chrono::milliseconds>(at.started + step_limit - now);
  };
  // `start` may lie well in the past if the caller queued for its turn. With a step limit of 1000
  // ms and 300 ms already gone, 700 ms remain for sending; with 1000 ms gone, nothing is sent.
  const auto first_wait = left();
  if (!first_wait) co_return outcome;
  auto [reply, answer] = async::make_oneshot<Result<SequenceOutcome, ServerError>>();
  JsRequest request{ExecuteScriptSequence{std::move(steps), std::move(reply), progress}};
  AbandonGuard guard(request.ticket, &sender);
  const Sending sending = co_await send_within(sender, request, *first_wait);
  order.unlock();
  if (sending == Sending::TimedOut) {
    // The request never got into the queue, so the step that ran out of time is the first.
    outcome.timed_out = 0;
    co_return outcome;
  }
  if (sending == Sending::Closed) {
    guard.dismiss();
    outcome.answers.push_back(Err(ServerError::js_runtime("JS executor channel closed")));
    co_return outcome;
  }
  const bool served_at_once = sending == Sending::ServedAtOnce;
  std::optional<Result<SequenceOutcome, ServerError>> result;
  if (served_at_once && watch_for_reply(answer)) {
    result = answer.try_receive();
  } else {
    // A wait that runs out does not yet mean a timeout, since a later step may have begun
    // meanwhile. With a limit of 1000 ms and step 1 started at 900 ms, the wait set for step 0
    // ends at 1000 ms and `left()` then grants another 900 ms. Only a step that has used its own
    // limit ends the loop, with `timed_out` set and no answers.
    for (;;) {
      const auto wait = left();
      if (!wait) co_return outcome;
      auto received = co_await async::with_timeout(answer.receive(), *wait);
      if (received) {
        result = std::move(*received);
        break;
      }
    }
  }
  guard.dismiss();
  // A failure of the whole request stands for the sequence.
  if (!result) outcome.answers.push_back(Err(ServerError::js_runtime("JS executor failed to respond")));
  else if (!*result) outcome.answers.push_back(Err(std::move(*result).error()));
  else outcome = std::move(*result).value();
  co_return outcome;
}

// Waits without limit, both for room in the queue and for the reply. The guard gets no queue here,
// so a cancelled call marks its ticket but does not take the request back. `suffix` ends the error
// texts, as in "JS executor channel closed (clear_caches)".
template <class T, class Make>
JsOp<T> round_trip(JsRequestSender sender, Make make, std::string suffix) {
  auto [reply, answer] = async::make_oneshot<Result<T, ServerError>>();
  JsRequest request{make(std::move(reply))};
  AbandonGuard guard(request.ticket);
  if (!co_await sender.send(std::move(request))) {
    guard.dismiss();
    co_return Err(ServerError::js_runtime("JS executor channel closed" + suffix));
  }
  auto result = co_await answer.receive();
  guard.dismiss();
  if (!result) co_return Err(ServerError::js_runtime("JS executor failed to respond" + suffix));
  co_return std::move(*result);
}

}  // namespace

// A negative clock reading is replaced by 0 before the unsigned conversion, which would otherwise
// wrap it to a huge number. 1500 ms after the epoch gives "stream_1500".
std::string new_stream_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return "stream_" + std::to_string(ms < 0 ? 0 : static_cast<std::uint64_t>(ms));
}

JsOp<json::Value> JsExecutorClient::execute_script(std::string name, std::string script) {
  return round_trip<json::Value>(
      sender_,
      [name = std::move(name), script = std::move(script)](Reply<json::Value> reply) mutable {
        return ExecuteScript{std::move(name), std::move(script), std::move(reply)};
      },
      "");
}

// Passes an empty `order`, so no lock is involved.
asio::awaitable<std::optional<Result<json::Value, ServerError>>> JsExecutorClient::execute_script_within(
    std::string name, std::string script, std::chrono::milliseconds limit, ScriptGuard guard) {
  return execute_script_within(std::move(name), std::move(script), limit, std::move(guard), {});
}

asio::awaitable<std::optional<Result<json::Value, ServerError>>> JsExecutorClient::execute_script_within(
    std::string name, std::string script, std::chrono::milliseconds limit, ScriptGuard guard,
    async::AsyncMutex::Guard order) {
  return round_trip_within<json::Value>(
      sender_,
      [name = std::move(name), script = std::move(script), guard = std::move(guard)](Reply<json::Value> reply) mutable {
        // The nullopt leaves `await_ms` unset; it is spelled out because `guard` follows it in the
        // aggregate.
        return ExecuteScript{std::move(name), std::move(script), std::move(reply), std::nullopt, std::move(guard)};
      },
      "", limit, std::move(order));
}

asio::awaitable<SequenceOutcome> JsExecutorClient::execute_script_sequence(std::vector<SequenceStep> steps,
                                                                          std::chrono::milliseconds step_limit) {
  // The first step's time counts from this call, not from when the returned operation is first
  // awaited.
  return sequence_round_trip(sender_, std::move(steps), step_limit, std::chrono::steady_clock::now(), {});
}

asio::awaitable<SequenceOutcome> JsExecutorClient::execute_script_sequence_since(
    std::vector<SequenceStep> steps, std::chrono::milliseconds step_limit, std::chrono::steady_clock::time_point start,
    async::AsyncMutex::Guard order) {
  return sequence_round_trip(sender_, std::move(steps), step_limit, start, std::move(order));
}

// `await_ms` travels with the request and bounds the wait for the script's promise; the caller's
// own wait for the reply has no limit.
JsOp<json::Value> JsExecutorClient::execute_script_awaited(std::string name, std::string script,
                                                          std::uint64_t await_ms) {
  return round_trip<json::Value>(
      sender_,
      [name = std::move(name), script = std::move(script), await_ms](Reply<json::Value> reply) mutable {
        return ExecuteScript{std::move(name), std::move(script), std::move(reply), await_ms};
      },
      "");
}

// Name and script text are both built during this call, so the queued request carries finished
// text and no reference to `args`.
JsOp<json::Value> JsExecutorClient::execute_function(std::string function_name, json::Array args) {
  return round_trip<json::Value>(
      sender_,
      [name = function_call_script_name(function_name),
       script = function_call_script(function_name, args)](Reply<json::Value> reply) mutable {
        return ExecuteScript{std::move(name), std::move(script), std::move(reply)};
      },
      "");
}

JsOp<void> JsExecutorClient::execute_script_streaming(std::string name, std::string script,
                                                      wire::ChunkSender chunk_sender) {
  // The stream id is fixed here, when the operation is created, rather than when it is sent.
  return round_trip<void>(
      sender_,
      [name = std::move(name), script = std::move(script), id = new_stream_id(),
       chunks = std::move(chunk_sender)](Reply<void> reply) mutable {
        return ExecuteScriptStreaming{std::move(name), std::move(script), std::move(id), std::move(reply),
                                      std::move(chunks)};
      },
      "");
}

JsOp<void> JsExecutorClient::add_module_to_loader(std::string component_id) {
  return round_trip<void>(
      sender_,
      [id = std::move(component_id)](Reply<void> reply) mutable { return AddModuleToLoader{std::move(id), std::move(reply)}; },
      "");
}

JsOp<std::size_t> JsExecutorClient::load_es_module(std::string component_id) {
  return round_trip<std::size_t>(
      sender_,
      [id = std::move(component_id)](Reply<std::size_t> reply) mutable {
        return LoadEsModule{std::move(id), std::move(reply)};
      },
      "");
}

JsOp<json::Value> JsExecutorClient::evaluate_module(std::size_t module_id) {
  return round_trip<json::Value>(
      sender_, [module_id](Reply<json::Value> reply) { return EvaluateModule{module_id, std::move(reply)}; }, "");
}

JsOp<json::Value> JsExecutorClient::get_module_namespace(std::size_t module_id) {
  return round_trip<json::Value>(
      sender_, [module_id](Reply<json::Value> reply) { return GetModuleNamespace{module_id, std::move(reply)}; }, "");
}

JsOp<void> JsExecutorClient::add_module_only(std::string specifier, std::string code) {
  return round_trip<void>(
      sender_,
      [specifier = std::move(specifier), code = std::move(code)](Reply<void> reply) mutable {
        return AddModuleOnly{std::move(specifier), std::move(code), std::move(reply)};
      },
      " (add_module_only)");
}

JsOp<void> JsExecutorClient::clear_caches(std::string component_id) {
  return round_trip<void>(
      sender_,
      [id = std::move(component_id)](Reply<void> reply) mutable { return ClearCaches{std::move(id), std::move(reply)}; },
      " (clear_caches)");
}

}  // namespace kelp::runtime
