#include "util/timeout.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "util/async_mutex.h"
#include "util/async_test_support.h"
#include "util/channel.h"
#include "util/oneshot.h"

namespace kelp::async {
namespace {

using std::chrono::milliseconds;

using testing::run;

asio::awaitable<int> answer(int v) { co_return v; }

asio::awaitable<int> fail() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(WithTimeout, FinishedOperationWins) {
  asio::io_context io;
  // The largest limit must not wrap around into "already expired".
  EXPECT_EQ(run(io, with_timeout(answer(7), milliseconds::max())), 7);
  EXPECT_EQ(run(io, with_timeout(answer(8), milliseconds(30000))), 8);
  EXPECT_THROW(run(io, with_timeout(fail(), milliseconds(30000))), std::runtime_error);
}

TEST(WithTimeout, ExpiryWithdrawsAMutexWait) {
  asio::io_context io;
  AsyncMutex m;
  auto holder = m.try_lock();
  auto waits = [](AsyncMutex& mu) -> asio::awaitable<int> {
    auto guard = co_await mu.lock();
    co_return 1;
  };
  EXPECT_EQ(run(io, with_timeout(waits(m), milliseconds(1))), std::nullopt);
  holder.unlock();
  EXPECT_TRUE(m.try_lock());  // the abandoned wait did not take the lock
}

TEST(WithTimeout, ExpiryStopsTheWaitingNotTheWork) {
  // A request already queued stays queued; its late reply finds nobody.
  asio::io_context io;
  auto [tx, rx] = make_channel<OneShotSender<int>>(4);
  auto request = [](Sender<OneShotSender<int>> s) -> asio::awaitable<std::optional<int>> {
    auto [reply_tx, reply_rx] = make_oneshot<int>();
    co_await s.send(std::move(reply_tx));
    co_return co_await reply_rx.receive();
  };
  EXPECT_EQ(run(io, with_timeout(request(tx), milliseconds(1))), std::nullopt);
  auto queued = rx.try_receive();
  ASSERT_TRUE(queued);
  EXPECT_FALSE(queued->send(42));
}

TEST(WithTimeout, ResultArrivingAfterTheDeadlineFiredStillWins) {
  // The operation ignores cancellation, so its value turns up after the
  // timer has fired; a value that is there beats the timeout.
  asio::io_context io;
  auto [tx, rx] = make_oneshot<int>();
  auto uncancellable = [](OneShotReceiver<int>& r) -> asio::awaitable<int> {
    auto [ec, v] = co_await r.async_receive(
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    co_return v.value_or(-1);
  };
  asio::steady_timer later(io, milliseconds(5));
  later.async_wait([&tx = tx](error_code) { tx.send(5); });
  EXPECT_EQ(run(io, with_timeout(uncancellable(rx), milliseconds(0))), 5);
}

TEST(WithTimeout, RacesOnAPool) {
  // Many concurrent races on a multi-threaded pool, half of them expiring.
  asio::thread_pool pool(4);
  AsyncMutex m;
  auto holder = m.try_lock();
  std::atomic<int> values{0}, timeouts{0};
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(pool, [&, i]() -> asio::awaitable<void> {
      auto op = [](AsyncMutex& mu, int k) -> asio::awaitable<int> {
        if (k % 2 == 0) co_return k;
        auto guard = co_await mu.lock();  // held by the test: never granted
        co_return k;
      }(m, i);
      auto r = co_await with_timeout(std::move(op), milliseconds(i % 2 == 0 ? 60000 : 1));
      ++(r ? values : timeouts);
    }, asio::detached);
  }
  pool.join();
  EXPECT_EQ(values, 100);
  EXPECT_EQ(timeouts, 100);
  holder.unlock();
  EXPECT_TRUE(m.try_lock());
}

}  // namespace
}  // namespace kelp::async
