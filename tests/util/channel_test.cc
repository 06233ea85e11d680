/*
 * Exercises a bounded channel with several senders and one receiver: the order of items, the
 * waiting when it is full, and what each end sees once the other is gone. Most tests poll one
 * io_context by hand, so a send or receive can be inspected while it is still waiting. An end is
 * closed by moving its handle into a local that dies at once. The last test swaps this control for
 * a thread pool and checks that nothing is lost or reordered under load.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "util/async_test_support.h"
#include "util/oneshot.h"

namespace kelp::async {
namespace {

using testing::run;

// Items queued before the last sender went away must still arrive, followed by an empty optional
// as the end mark, for both the blocking and the awaitable receive.
TEST(Channel, ReceiverSeesQueuedItemsBeforeClose) {
  for (bool blocking : {true, false}) {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(4);
    {
      // The copy and the moved sender both die with this block. The moved-from tx lives on until
      // the end of the iteration and must not count as an open sender, or the receive loops below
      // would never end.
      auto tx2 = tx;
      auto sender = std::move(tx);
      for (int i = 1; i <= 3; ++i) EXPECT_TRUE(run(io, sender.send(i)));
      EXPECT_FALSE(rx.is_closed());
    }
    std::vector<int> got;
    if (blocking) {
      while (auto v = rx.receive_blocking()) got.push_back(*v);
    } else {
      got = run(io, [](Receiver<int>& r) -> asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        while (auto v = co_await r.receive()) out.push_back(*v);
        co_return out;
      }(rx));
    }
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3})) << "blocking=" << blocking;
    EXPECT_TRUE(rx.is_closed());
  }
}

// A withdrawn item never reaches the receiver; the room it leaves takes a
// waiting sender's item, and the order of the rest holds.
TEST(Channel, WithdrawnItemIsNeverReceived) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(2);
  int one = 1;
  EXPECT_EQ(tx.try_send(one), Sender<int>::TrySend::Sent);
  int two = 2;
  EXPECT_EQ(tx.try_send(two), Sender<int>::TrySend::Sent);
  bool third_sent = false;
  // The lambda captures nothing and takes what it needs as parameters. Those are kept in the
  // coroutine frame, while the closure is a temporary that is gone before io.poll runs the body.
  asio::co_spawn(io, [](Sender<int> s, bool& done) -> asio::awaitable<void> {
    done = co_await s.send(3);
  }(tx, third_sent), asio::detached);
  io.poll();
  EXPECT_FALSE(third_sent);
  EXPECT_FALSE(tx.withdraw_if([](int v) { return v == 7; }));
  // Taking 1 out of {1, 2} frees a slot, so the waiting 3 enters behind 2 and the receiver then
  // reads 2 and 3.
  EXPECT_EQ(tx.withdraw_if([](int v) { return v == 1; }), std::optional<int>(1));
  io.poll();
  EXPECT_TRUE(third_sent);
  EXPECT_EQ(rx.try_receive(), std::optional<int>(2));
  EXPECT_EQ(rx.try_receive(), std::optional<int>(3));
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(Channel, SendWaitsWhileFullAndKeepsOrder) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(2);
  int sent = 0;
  asio::co_spawn(io, [](Sender<int> s, int& n) -> asio::awaitable<void> {
    for (int i = 0; i < 6; ++i) {
      co_await s.send(i);
      ++n;
    }
  }(tx, sent), asio::detached);
  io.poll();
  EXPECT_EQ(sent, 2);  // a third send waits for room
  std::vector<int> got;
  // Each receive frees one slot and the poll lets the parked sender refill it, so an empty result
  // just means another round.
  while (got.size() < 6) {
    if (auto v = rx.try_receive()) got.push_back(*v);
    io.poll();
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Move-only items show when try_send takes its argument: the pointer is null after Sent and
// untouched after Full or Closed. The optional flag tells whether a waiting receiver got the item
// directly.
TEST(Channel, TrySendQueuesOnlyWhenThereIsRoom) {
  using TrySend = Sender<std::unique_ptr<int>>::TrySend;
  asio::io_context io;
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
  auto first = std::make_unique<int>(1);
  // Starts as true so that the check below proves the call writes false, not merely that it leaves
  // the flag alone.
  bool taken = true;
  EXPECT_EQ(tx.try_send(first, &taken), TrySend::Sent);
  EXPECT_FALSE(first);
  EXPECT_FALSE(taken);  // nobody was waiting to receive
  auto second = std::make_unique<int>(2);
  EXPECT_EQ(tx.try_send(second), TrySend::Full);
  ASSERT_TRUE(second);  // left as it was
  EXPECT_EQ(*run(io, rx.receive()).value(), 1);

  // A receive already waiting takes the item at once.
  std::optional<std::unique_ptr<int>> got;
  asio::co_spawn(io, [](Receiver<std::unique_ptr<int>>& r, auto& out) -> asio::awaitable<void> {
    out = co_await r.receive();
  }(rx, got), asio::detached);
  io.poll();
  EXPECT_EQ(tx.try_send(second, &taken), TrySend::Sent);
  EXPECT_TRUE(taken);
  io.poll();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 2);

  { auto gone = std::move(rx); }
  auto third = std::make_unique<int>(3);
  EXPECT_EQ(tx.try_send(third), TrySend::Closed);
  EXPECT_TRUE(third);
}

TEST(Channel, ReceiverGoneFailsSendsAndDropsQueuedItems) {
  // Items carry reply senders, as requests do: dropping them unanswered must
  // reach whoever waits for the reply.
  asio::io_context io;
  auto [tx, rx] = make_channel<OneShotSender<int>>(1);
  auto [reply_tx1, reply_rx1] = make_oneshot<int>();
  auto [reply_tx2, reply_rx2] = make_oneshot<int>();
  std::optional<bool> parked_send;
  asio::co_spawn(io, [](Sender<OneShotSender<int>> s, OneShotSender<int> a, OneShotSender<int> b,
                        std::optional<bool>& parked) -> asio::awaitable<void> {
    co_await s.send(std::move(a));
    parked = co_await s.send(std::move(b));  // channel full: waits
  }(tx, std::move(reply_tx1), std::move(reply_tx2), parked_send), asio::detached);
  io.poll();
  EXPECT_FALSE(parked_send.has_value());

  { auto gone = std::move(rx); }
  // The parked send must finish with false, which ends the coroutine and destroys the reply sender
  // it could not deliver. The restart is needed because run leaves the context stopped and the
  // helper below runs it again.
  io.run();
  io.restart();
  EXPECT_EQ(parked_send, false);
  // One reply sender was queued and the other was held by the parked send. If either were kept
  // alive, its blocking receive would never return.
  EXPECT_EQ(reply_rx1.receive_blocking(), std::nullopt);
  EXPECT_EQ(reply_rx2.receive_blocking(), std::nullopt);
  auto [extra_tx, extra_rx] = make_oneshot<int>();
  EXPECT_FALSE(run(io, tx.send(std::move(extra_tx))));
  EXPECT_TRUE(tx.is_closed());
}

// A cancelled send must report operation_aborted, and its item must not turn up later.
TEST(Channel, CancelledSendIsWithdrawn) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_TRUE(run(io, tx.send(1)));
  asio::cancellation_signal cancel;
  std::optional<error_code> result;
  tx.async_send(2, asio::bind_cancellation_slot(
                       cancel.slot(), asio::bind_executor(io, [&](error_code ec) { result = ec; })));
  io.poll();
  EXPECT_FALSE(result.has_value());
  cancel.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_EQ(result, asio::error::operation_aborted);
  { auto last = std::move(tx); }
  EXPECT_EQ(rx.receive_blocking(), 1);
  // With the last sender gone this returns the end mark at once; a leftover 2 would show up here
  // instead.
  EXPECT_EQ(rx.receive_blocking(), std::nullopt);
}

// Eight producers share eight slots, so sends keep waiting and being woken across threads. Each
// item carries its producer's id and a running number.
TEST(Channel, ManyProducersOnAPoolOneConsumer) {
  constexpr int kProducers = 8;
  constexpr int kEach = 2000;
  for (bool async_consumer : {false, true}) {
    asio::thread_pool pool(4);
    auto [tx, rx] = make_channel<std::pair<int, int>>(8);
    for (int p = 0; p < kProducers; ++p) {
      // Each coroutine owns a copy of the sender and drops it when done. As the original is
      // dropped below, the channel closes with the last producer, and that ends the consumer loop.
      asio::co_spawn(pool, [](Sender<std::pair<int, int>> s, int id) -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) co_await s.send({id, i});
      }(tx, p), asio::detached);
    }
    { auto drop = std::move(tx); }

    std::vector<int> next(kProducers, 0);
    int total = 0;
    bool in_order = true;
    // Order is checked within each producer, while items of different producers may interleave.
    // After {2, 5}, next[2] is 6, so {2, 7} would clear in_order.
    auto take = [&](std::pair<int, int> item) {
      in_order = in_order && item.second == next[item.first];
      next[item.first] = item.second + 1;
      ++total;
    };
    if (async_consumer) {
      // The consumer runs its own single-threaded loop, like the JS thread.
      asio::io_context js;
      // Passed without being called, so co_spawn keeps the closure alive along with the coroutine,
      // which is why this lambda may capture.
      asio::co_spawn(js, [&]() -> asio::awaitable<void> {
        while (auto item = co_await rx.receive()) take(*item);
      }, asio::detached);
      js.run();
    } else {
      while (auto item = rx.receive_blocking()) take(*item);
    }
    pool.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(total, kProducers * kEach);
  }
}

}  // namespace
}  // namespace kelp::async
