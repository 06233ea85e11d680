/*
 * Runs two coroutines on a single-threaded io_context to show that waiting for a component
 * transform suspends the caller instead of blocking it. The first awaits a valid transform and
 * then a broken one; the second notes whether the first result had arrived yet. Both write to
 * locals that are checked after run() returns.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/transpiler/transpiler.h"

namespace kelp::runtime::transpiler {
namespace {

namespace asio = boost::asio;

// One thread serves both coroutines: the second runs while the first waits
// for its transform only if that wait leaves the thread free.
TEST(Transpiler, AwaitingATransformLeavesTheCallersThreadFree) {
  auto service = process_transpiler();
  ASSERT_TRUE(service) << service.error();
  asio::io_context io;
  std::optional<Result<ComponentCode, Failure>> transformed;
  // Empty means the second coroutine did not run at all, which is told apart from running too
  // late.
  std::optional<bool> other_ran_first;
  std::optional<Result<ComponentCode, Failure>> refused;

  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    transformed.emplace(co_await service.value()->transform_component("export default () => <p>hi</p>;", true));
    refused.emplace(co_await service.value()->transform_component("export default () => <p>;", true));
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    other_ran_first = !transformed.has_value();
    co_return;
  }, asio::detached);
  // Returns when no work is left, so the locals captured by reference are still alive while the
  // coroutines use them.
  io.run();

  ASSERT_TRUE(other_ran_first.has_value());
  EXPECT_TRUE(*other_ran_first);
  ASSERT_TRUE(transformed && *transformed);
  EXPECT_NE(transformed->value().code.find("jsx"), std::string::npos) << transformed->value().code;
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().stage, Failure::Stage::Parse);
}

}  // namespace
}  // namespace kelp::runtime::transpiler
