/*
 * Pins the default configuration, the two per-mode configurations, address formatting, deep
 * copying and a cell that can be filled once. The configuration cases build local Config values
 * and mostly compare whole records with ==, while the cell cases store a Config in a local
 * OnceCell, so no case leaves state behind for another. The last case races threads to fill one
 * cell.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "server/config/config.h"
#include "server/config/global_config.h"

namespace kelp {
namespace {

TEST(ConfigTest, Defaults) {
  Config c;
  EXPECT_EQ(c.mode, ServerMode::Development);
  EXPECT_EQ(c.server.host, "127.0.0.1");
  EXPECT_EQ(c.server.port, 3000);
  EXPECT_FALSE(c.server.origin.has_value());
  EXPECT_TRUE(c.server.enable_logging);
  EXPECT_EQ(c.server.timeout_seconds, 30u);
  EXPECT_EQ(c.vite.port, 3001);
  EXPECT_EQ(c.vite.ws_protocol, "vite-hmr");
  EXPECT_EQ(c.static_files.dev_public_dir, "public");
  EXPECT_EQ(c.static_files.prod_public_dir, "dist");
  EXPECT_FALSE(c.static_files.enable_directory_listing);
  EXPECT_EQ(c.static_files.cache_control, "public, max-age=31536000");
  EXPECT_EQ(c.rsc.component_cache_size, 2000u);
  EXPECT_EQ(c.rsc.render_timeout_ms, 8000u);
  EXPECT_EQ(c.rsc.script_execution_timeout_ms, 3000u);
  EXPECT_TRUE(c.rsc.enable_ssr && c.rsc.enable_streaming && c.rsc.enable_hot_reload);
  EXPECT_EQ(default_vite_config(), c.vite);
  EXPECT_EQ(default_static_config(), c.static_files);
  EXPECT_EQ(fmt::format("{} {}", ServerMode::Development, ServerMode::Production),
            "development production");
}

// Development must equal an untouched Config, and production may differ from it just in the two
// fields set below.
TEST(ConfigTest, ConfigForMode) {
  EXPECT_EQ(config_for_mode(ServerMode::Development), Config{});
  Config expected;
  expected.mode = ServerMode::Production;
  expected.rsc.enable_hot_reload = false;
  EXPECT_EQ(config_for_mode(ServerMode::Production), expected);
  EXPECT_EQ(public_dir(expected), "dist");
  EXPECT_EQ(public_dir(Config{}), "public");
}

TEST(ConfigTest, Addresses) {
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* address;
  };
  // A host holding colons gets brackets, since the port separator would otherwise be lost among
  // them: "::1" with 8080 gives "[::1]:8080". A host already in brackets gains no second pair, and
  // port 0 is printed like another number.
  const Case cases[] = {
      {"127.0.0.1", 3000, "127.0.0.1:3000"},
      {"localhost", 0, "localhost:0"},
      {"::1", 8080, "[::1]:8080"},
      {"[::1]", 8080, "[::1]:8080"},
      {"fe80::1%eth0", 1, "[fe80::1%eth0]:1"},
  };
  for (const auto& c : cases) {
    Config config;
    config.server.host = c.host;
    config.server.port = c.port;
    config.vite.host = c.host;
    config.vite.port = c.port;
    EXPECT_EQ(server_address(config), c.address);
    EXPECT_EQ(vite_address(config), c.address);
  }
  EXPECT_EQ(vite_address(Config{}), "127.0.0.1:3001");
}

TEST(ConfigTest, CloneIsDeep) {
  Config a;
  a.server.origin = "http://example.test";
  Config b = clone_config(a);
  EXPECT_EQ(a, b);
  b.server.host += "x";
  // Edits the string inside the optional in place, so storage shared with a would show up in the
  // checks below.
  b.server.origin->append("/y");
  b.static_files.dev_public_dir /= "sub";
  EXPECT_EQ(a.server.host, "127.0.0.1");
  EXPECT_EQ(*a.server.origin, "http://example.test");
  EXPECT_EQ(a.static_files.dev_public_dir, "public");
}

TEST(OnceCellTest, SetOnceThenHandsBack) {
  OnceCell<Config> cell;
  EXPECT_EQ(cell.get(), nullptr);
  Config first;
  first.server.port = 1111;
  ASSERT_TRUE(cell.set(first).ok());
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), first);

  Config second;
  second.server.port = 2222;
  // The refused record comes back as the error, and the cell keeps the first one, port 1111.
  auto again = cell.set(second);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), second);
  EXPECT_EQ(cell.get()->server.port, 1111);
}

TEST(OnceCellTest, ConcurrentSetsStoreExactlyOne) {
  OnceCell<Config> cell;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 1; i <= 8; ++i) {
    // The index is captured by value because the loop changes it while threads run. The cell and
    // the counter are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      Config c;
      c.server.port = static_cast<std::uint16_t>(i);
      auto r = cell.set(c);
      if (r.ok()) {
        ++winners;
      } else {
        EXPECT_EQ(r.error().server.port, i);  // own record back
        ASSERT_NE(cell.get(), nullptr);       // winner's store is complete
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  ASSERT_NE(cell.get(), nullptr);
}

}  // namespace
}  // namespace kelp
