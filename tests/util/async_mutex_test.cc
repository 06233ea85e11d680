/*
 * Checks the coroutine lock through its awaitable lock and its completion-handler async_lock, with
 * try_lock used to take the first hold and to probe whether the lock is free afterwards. The first
 * three tests poll one io_context by hand, so each step of queueing, cancelling and unlocking
 * happens at a known point. The last test gives up that control and uses real threads to check
 * exclusion.
 */
#include "util/async_mutex.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelp::async {
namespace {

// The guard lives until the coroutine ends, so id is recorded while the lock is held. Both
// references must outlive the coroutine.
asio::awaitable<void> lock_and_record(AsyncMutex& m, std::vector<int>& order, int id) {
  auto guard = co_await m.lock();
  order.push_back(id);
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  std::vector<int> order;
  for (int id = 0; id < 5; ++id) {
    asio::co_spawn(io, lock_and_record(m, order, id), asio::detached);
    io.poll();  // each waiter queues before the next one starts
  }
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(m.try_lock());
  holder.unlock();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, CancelledWaitIsWithdrawn) {
  asio::io_context io;
  AsyncMutex m;
  auto holder = m.try_lock();
  asio::cancellation_signal cancel;
  std::optional<error_code> cancelled_ec;
  bool cancelled_got_lock = false;
  m.async_lock(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(io, [&](error_code ec, AsyncMutex::Guard g) {
        cancelled_ec = ec;
        cancelled_got_lock = static_cast<bool>(g);
      })));
  std::vector<int> order;
  // Waiter 7 queues behind the one about to be cancelled, to show that a withdrawal leaves the
  // rest of the queue working.
  asio::co_spawn(io, lock_and_record(m, order, 7), asio::detached);
  io.poll();

  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(cancelled_ec, asio::error::operation_aborted);
  EXPECT_FALSE(cancelled_got_lock);
  EXPECT_TRUE(order.empty());

  holder.unlock();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{7}));
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, WaitCancelledAsItIsGrantedKeepsTheLockOnItsOwnExecutor) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  AsyncMutex m;
  auto holder = m.try_lock();
  asio::cancellation_signal cancel;
  std::optional<error_code> ec;
  AsyncMutex::Guard granted;
  bool on_strand = false;
  m.async_lock(asio::bind_cancellation_slot(
      cancel.slot(), asio::bind_executor(strand, [&](error_code e, AsyncMutex::Guard g) {
        ec = e;
        // Moved out so that the lock outlives the handler; otherwise the guard would go with the
        // handler's argument and the try_lock below would succeed.
        granted = std::move(g);
        on_strand = strand.running_in_this_thread();
      })));
  io.poll();
  holder.unlock();  // handed over, not yet delivered
  // This cancel comes too late: the lock already belongs to this waiter, so the handler must
  // report success and carry a full guard, or the lock would be lost.
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(ec, error_code());
  EXPECT_TRUE(granted);
  EXPECT_TRUE(on_strand);
  EXPECT_FALSE(m.try_lock());
  granted.unlock();
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, ExcludesAcrossPoolThreads) {
  asio::thread_pool pool(4);
  AsyncMutex m;
  int counter = 0;  // deliberately not atomic: the mutex must protect it
  bool inside = false;
  bool overlapped = false;
  for (int t = 0; t < 8; ++t) {
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 500; ++i) {
        auto guard = co_await m.lock();
        // inside stays true for a whole hold, so a second holder entering during the suspension
        // below would set overlapped for good.
        overlapped = overlapped || inside;
        inside = true;
        co_await asio::post(asio::use_awaitable);  // hold it across a suspension
        ++counter;
        inside = false;
      }
    }, asio::detached);
  }
  // Waits for all eight coroutines, which use the locals above by reference, so the checks below
  // read them without the lock.
  pool.join();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(counter, 8 * 500);
}

}  // namespace
}  // namespace kelp::async
