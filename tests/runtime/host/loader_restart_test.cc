// Every generation of the JavaScript thread gets its own loader, and a
// restart leaves no loader thread behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/host/host_test_support.h"
#include "runtime/host/runtime_handle.h"

namespace kelp::runtime {
namespace {

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(HostLoaderRestarts, FiftyRestartsLeaveTheThreadCountUnchanged) {
  testing::CapturedConsole console;
  testing::LoaderWatch loaders;
  {
    ExecutorOptions o;
    o.console = console.sink();
    o.new_loader = loaders.factory();
    o.extensions = [] { return testing::test_extensions(); };
    o.restart_pause = std::chrono::milliseconds(0);
    auto handle = create_js_runtime(std::nullopt, o);
    const auto run = [&](std::string name, std::string code) {
      return testing::await_on_test_thread(execute_script_with_timeout(handle, std::move(name), std::move(code)));
    };
    ASSERT_TRUE(run("warm", "1"));
    const std::size_t before = thread_count();
    for (int i = 0; i < 50; ++i) {
      EXPECT_FALSE(run("restart", "throw new Error('Module already evaluated')"));
      ASSERT_TRUE(run("next", "1"));
    }
    EXPECT_EQ(handle.current_generation(), 51u);
    EXPECT_LE(thread_count(), before);  // a leak would add one thread per restart
  }
  EXPECT_TRUE(loaders.all_gone());
}

}  // namespace
}  // namespace kelp::runtime
