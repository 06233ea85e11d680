/*
 * Covers the pieces the server needs at start-up: parsing and finding .env files, the banner text,
 * the printed form of an endpoint, and the construction of a server. Parsing and formatting are
 * compared with expected values, mostly from tables. The loading and construction tests touch
 * state shared by the whole process, namely environment variables, the working directory and the
 * global configuration. They therefore put back what they change, or allow for what an earlier
 * test has already set.
 */
#include "server/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include "server/config/global_config.h"
#include "server/dotenv.h"
#include "server/startup_banner.h"

namespace kelp {
namespace {

namespace fs = std::filesystem;

// Owns a fresh temporary directory and deletes it with its contents at the end of the scope.
struct ScopedDir {
  ScopedDir() {
    // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer and not a
    // temporary string.
    std::string pattern = (fs::temp_directory_path() / "kelp-server-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~ScopedDir() { fs::remove_all(path); }
  fs::path path;
};

TEST(Dotenv, ParsesEntries) {
  // A # after a space starts a comment, while the one in a#b belongs to the value. Single quotes
  // keep \n as two characters, double quotes turn it into a newline, and the last entry shows that
  // a carriage return before the newline is dropped.
  const char* text =
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "  SPACED = trimmed value   \n"
      "export EXPORTED=1\n"
      "INLINE=abc # comment\n"
      "HASH=a#b\n"
      "SINGLE='raw \\n $x # kept'\n"
      "DOUBLE=\"line\\nnext \\\"q\\\" \\\\\"\n"
      "MULTI=\"one\ntwo\"\n"
      "EMPTY=\n"
      "dotted.name_1=x\r\n";
  auto entries = parse_dotenv(text);
  ASSERT_TRUE(entries) << entries.error();
  EnvEntries expected = {{"PLAIN", "value"},
                         {"SPACED", "trimmed value"},
                         {"EXPORTED", "1"},
                         {"INLINE", "abc"},
                         {"HASH", "a#b"},
                         {"SINGLE", "raw \\n $x # kept"},
                         {"DOUBLE", "line\nnext \"q\" \\"},
                         {"MULTI", "one\ntwo"},
                         {"EMPTY", ""},
                         {"dotted.name_1", "x"}};
  EXPECT_EQ(entries.value(), expected);
}

TEST(Dotenv, RejectsMalformedLinesNamingTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Lines count from 1. A quoted value may span lines, so the open double quote swallows the rest
  // of the text, and the message names the line where the quote began.
  const Case cases[] = {
      {"OK=1\nNOEQUALS\n", "line 2: expected '=' after NOEQUALS"},
      {"1BAD=x", "line 1: expected a variable name"},
      {"A=\"open\n\nB=1", "line 1: unterminated double quote"},
      {"A='open", "line 1: unterminated single quote"},
      {"A='x' trailing", "line 1: unexpected text after quoted value"},
  };
  for (const Case& c : cases) {
    auto entries = parse_dotenv(c.text);
    ASSERT_FALSE(entries) << c.text;
    EXPECT_EQ(entries.error(), c.error);
  }
}

TEST(Dotenv, LoadsNearestFileWithoutOverridingTheEnvironment) {
  ScopedDir dir;
  fs::create_directories(dir.path / "a/b");
  std::ofstream(dir.path / ".env") << "KELP_TEST_FAR=1\n";
  std::ofstream(dir.path / "a/.env") << "KELP_TEST_NEW=fresh\nKELP_TEST_SET=from-file\n";
  // a/b has no .env of its own, so the search climbs to a and stops there.
  ASSERT_EQ(find_dotenv(dir.path / "a/b").value(), dir.path / "a/.env");

  ::setenv("KELP_TEST_SET", "from-env", 1);
  ::unsetenv("KELP_TEST_NEW");
  // load_dotenv takes no path and starts from the working directory. The old directory is restored
  // before the assertions, because a failing ASSERT returns at once and ScopedDir would then
  // delete the current directory.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path / "a/b");
  auto loaded = load_dotenv();
  fs::current_path(before);

  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_STREQ(std::getenv("KELP_TEST_NEW"), "fresh");
  EXPECT_STREQ(std::getenv("KELP_TEST_SET"), "from-env");
  // Files further up are not merged in: once a/.env is found, the one above it is not loaded.
  EXPECT_EQ(std::getenv("KELP_TEST_FAR"), nullptr);
  ::unsetenv("KELP_TEST_SET");
  ::unsetenv("KELP_TEST_NEW");
}

TEST(StartupBanner, Lines) {
  struct Case {
    ServerMode mode;
    std::optional<std::string> origin;
    bool styled;
    std::string expected;
  };
  // An absent origin drops the Origin line, whereas an empty string still prints the label with
  // nothing after it.
  const Case cases[] = {
      {ServerMode::Production, std::nullopt, false,
       "\n\U0001F680 Kelp Server\n\n  Mode: Production\n  Server: http://127.0.0.1:3000\n\n"
       "Server is ready!\n\n"},
      {ServerMode::Development, "", false,
       "\n\U0001F680 Kelp Server\n\n  Mode: Development\n  Server: http://127.0.0.1:3000\n  Origin: \n\n"
       "Server is ready!\n\n"},
      {ServerMode::Production, "https://a.test", true,
       "\n\x1b[1;34m\U0001F680 Kelp Server\x1b[0m\n\n  \x1b[1mMode:\x1b[0m \x1b[32mProduction\x1b[0m\n"
       "  \x1b[1mServer:\x1b[0m \x1b[4;36mhttp://127.0.0.1:3000\x1b[0m\n"
       "  \x1b[1mOrigin:\x1b[0m \x1b[36mhttps://a.test\x1b[0m\n\n\x1b[1;32mServer is ready!\x1b[0m\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(startup_banner_text(c.mode, "http://127.0.0.1:3000", c.origin, c.styled), c.expected);
  }
}

TEST(ServerAddress, EndpointText) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  EXPECT_EQ(format_endpoint(tcp::endpoint(make_address("127.0.0.1"), 3000)), "127.0.0.1:3000");
  // An IPv6 address is bracketed so that its own colons cannot be mistaken for the one before the
  // port.
  EXPECT_EQ(format_endpoint(tcp::endpoint(make_address("::1"), 8080)), "[::1]:8080");
}

// server_new stores the process-wide configuration, so only the first call
// in a process can succeed.
TEST(ServerNew, BindsOnceThenRefusesToReplaceTheGlobalConfig) {
  boost::asio::io_context io;
  auto construct = [&](Config config) {
    std::optional<Result<Server, ServerError>> result;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await server_new(config)); },
        boost::asio::detached);
    // run() leaves the context stopped once its work is done, so without restart() the second
    // call's coroutine would not run and the optional would stay empty.
    io.restart();
    io.run();
    return std::move(*result);
  };
  Config config;
  config.server.port = 0;  // any free port
  config.server.origin = "first";
  // If something earlier in this process has set the configuration, the first call has no required
  // outcome and only the refusal below is checked.
  const bool fresh = global_config() == nullptr;
  auto first = construct(config);
  if (fresh) {
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_NE(first->local_addr.port(), 0);
    EXPECT_TRUE(first->local_addr.address().is_loopback());
    EXPECT_TRUE(first->listener.is_open());
    ASSERT_NE(global_config(), nullptr);
    // The stored copy still holds the requested port 0, while local_addr reports the port that was
    // really bound.
    EXPECT_EQ(*global_config(), config);
  }

  Config other;
  other.server.origin = "second";
  auto second = construct(other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().debug(), "Internal(\"Failed to set global config\", None)");
  EXPECT_NE(global_config()->server.origin, "second");
}

}  // namespace
}  // namespace kelp
