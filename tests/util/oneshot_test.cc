/*
 * Checks a one-value channel: a sent value reaches the receiver, a sender destroyed without
 * sending yields nullopt, and sending to a destroyed receiver returns false. The first test
 * crosses each outcome with coroutine and blocking receives; the others use polling and a failed
 * send, with no event loop.
 */
#include "util/oneshot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "util/async_test_support.h"

namespace kelp::async {
namespace {

using testing::run;

// The thread kinds race the receive, so the sender may act before the receiver starts waiting or
// while it waits.
enum class How { sends_first, sends_from_thread, drops_first, drops_from_thread };

TEST(OneShot, ReceiverGetsTheValueOrLearnsTheSenderIsGone) {
  const std::pair<How, std::optional<std::string>> cases[] = {
      {How::sends_first, "v"},
      {How::sends_from_thread, "v"},
      {How::drops_first, std::nullopt},
      {How::drops_from_thread, std::nullopt},
  };
  for (bool blocking : {false, true}) {
    for (const auto& [how, expected] : cases) {
      asio::io_context io;
      auto [tx, rx] = make_oneshot<std::string>();
      // std::thread copies act, so the shared_ptr keeps the lambda copyable while both copies
      // reach the same sender.
      auto act = [how, s = std::make_shared<OneShotSender<std::string>>(std::move(tx))] {
        // The local takes over the sender, so a drop happens when the lambda returns, not when the
        // last copy of act is destroyed.
        auto sender = std::move(*s);
        if (how == How::sends_first || how == How::sends_from_thread) {
          EXPECT_TRUE(sender.send("v"));
        }
      };
      std::thread worker;
      if (how == How::sends_first || how == How::drops_first) {
        act();
      } else {
        worker = std::thread(act);
      }
      auto got = blocking ? rx.receive_blocking() : run(io, rx.receive());
      // A std::thread destroyed while still joinable terminates the program.
      if (worker.joinable()) worker.join();
      EXPECT_EQ(got, expected) << static_cast<int>(how) << " blocking=" << blocking;
    }
  }
}

TEST(OneShot, TryReceiveTakesOnlyWhatHasArrived) {
  auto [tx, rx] = make_oneshot<int>();
  EXPECT_FALSE(rx.settled());
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  EXPECT_TRUE(tx.send(7));
  EXPECT_TRUE(rx.settled());
  EXPECT_EQ(rx.try_receive(), 7);

  // A sender gone without a value settles the receiver with nothing.
  auto [gone_tx, gone_rx] = make_oneshot<int>();
  { auto dropped = std::move(gone_tx); }
  EXPECT_TRUE(gone_rx.settled());
  EXPECT_EQ(gone_rx.try_receive(), std::nullopt);
}

TEST(OneShot, SendToAGoneReceiverFails) {
  auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(std::make_unique<int>(1)));
}

}  // namespace
}  // namespace kelp::async
