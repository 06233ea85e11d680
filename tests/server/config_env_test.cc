/*
 * Checks how environment variables are turned into a configuration, mostly through a map that
 * stands in for the real environment. Variables are read in a fixed order and applied over the
 * defaults, and the first value that cannot be used ends the reading with an error that quotes it.
 * One test goes through the real process environment instead.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "server/config/config_env.h"

namespace kelp {
namespace {

using Env = std::map<std::string, std::string>;

// Builds the configuration from a map. When `read` is given, each requested name is recorded
// before the lookup, so variables that are not set appear in it too, which lets a test check order
// and early stopping.
Result<Config, ConfigError> from(const Env& env, std::vector<std::string>* read = nullptr) {
  return config_from_env([&](std::string_view name) -> std::optional<std::string> {
    if (read) read->emplace_back(name);
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ConfigEnvTest, NumberParsing) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // One leading plus and leading zeros are accepted, so "007" is 7. Spaces, a minus, a second
  // plus, hex, exponents and non-ASCII bytes are refused, and so is a number above 65535.
  const Case cases[] = {
      {"8080", 8080}, {"+8080", 8080}, {"0", 0},          {"007", 7},
      {"65535", 65535}, {"65536", {}}, {"-1", {}},         {" 80", {}},
      {"80 ", {}},      {"", {}},      {"+", {}},          {"++1", {}},
      {"0x10", {}},     {"1e3", {}},   {"\xD9\xA1", {}},   {"99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_port(c.text), c.port) << '"' << c.text << '"';
  // The largest 64-bit value is accepted and the next one is refused, so an overflow does not wrap
  // around to 0.
  EXPECT_EQ(parse_env_u64("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_env_u64("18446744073709551616"), std::nullopt);
  EXPECT_EQ(parse_env_u64("+0"), 0u);
}

TEST(ConfigEnvTest, AcceptedValues) {
  struct Case {
    Env env;
    std::function<void(Config&)> expect;  // applied to the default record
  };
  // KELP_HOST sets both hosts. KELP_PORT also moves the Vite port to the next number, so 8080
  // gives 8081 and 65535 wraps to 0, unless KELP_VITE_PORT names its own. An empty host or origin
  // is a value and replaces the default.
  const Case cases[] = {
      {{}, [](Config&) {}},
      {{{"KELP_MODE", "PROD"}}, [](Config& c) { c.mode = ServerMode::Production; }},
      {{{"KELP_MODE", "Production"}}, [](Config& c) { c.mode = ServerMode::Production; }},
      {{{"KELP_MODE", "dev"}}, [](Config&) {}},
      {{{"KELP_HOST", "0.0.0.0"}}, [](Config& c) { c.server.host = c.vite.host = "0.0.0.0"; }},
      {{{"KELP_HOST", ""}}, [](Config& c) { c.server.host = c.vite.host = ""; }},
      {{{"KELP_PORT", "+8080"}}, [](Config& c) { c.server.port = 8080; c.vite.port = 8081; }},
      {{{"KELP_PORT", "65535"}}, [](Config& c) { c.server.port = 65535; c.vite.port = 0; }},
      {{{"KELP_PORT", "4000"}, {"KELP_VITE_PORT", "5173"}},
       [](Config& c) { c.server.port = 4000; c.vite.port = 5173; }},
      {{{"KELP_ORIGIN", ""}}, [](Config& c) { c.server.origin = ""; }},
      {{{"KELP_PUBLIC_DIR", " web "}, {"KELP_DIST_DIR", "out/dist"}},
       [](Config& c) { c.static_files.dev_public_dir = " web "; c.static_files.prod_public_dir = "out/dist"; }},
      {{{"KELP_SCRIPT_EXECUTION_TIMEOUT_MS", "18446744073709551615"}},
       [](Config& c) { c.rsc.script_execution_timeout_ms = 18446744073709551615ull; }},
      // Not valid UTF-8: ignored like an unset variable.
      {{{"KELP_MODE", "pr\xFFod"}, {"KELP_HOST", "\xC0\x80"}}, [](Config&) {}},
  };
  for (const auto& c : cases) {
    Config expected;
    c.expect(expected);
    auto r = from(c.env);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value(), expected) << (c.env.empty() ? "" : c.env.begin()->first);
  }
}

TEST(ConfigEnvTest, RejectedValues) {
  struct Case {
    Env env;
    const char* display;
  };
  // The rejected text is quoted as it was given: " 80" leaves two spaces after the colon, and an
  // empty port leaves nothing after it.
  const Case cases[] = {
      {{{"KELP_MODE", "staging"}}, "Invalid mode: staging"},
      {{{"KELP_MODE", "PRODUCTIONS"}}, "Invalid mode: PRODUCTIONS"},
      {{{"KELP_PORT", "65536"}}, "Invalid port: 65536"},
      {{{"KELP_PORT", "-1"}}, "Invalid port: -1"},
      {{{"KELP_PORT", " 80"}}, "Invalid port:  80"},
      {{{"KELP_PORT", ""}}, "Invalid port: "},
      {{{"KELP_VITE_PORT", "x"}}, "Invalid Vite port: x"},
      {{{"KELP_SCRIPT_EXECUTION_TIMEOUT_MS", "18446744073709551616"}},
       "Invalid timeout: 18446744073709551616"},
      // The first bad variable in table order wins.
      {{{"KELP_MODE", "bad"}, {"KELP_PORT", "bad"}}, "Invalid mode: bad"},
  };
  for (const auto& c : cases) {
    auto r = from(c.env);
    ASSERT_FALSE(r.ok()) << c.display;
    EXPECT_EQ(r.error().display(), c.display);
  }
}

TEST(ConfigEnvTest, StopsAtFirstRejection) {
  std::vector<std::string> read;
  auto r = from({{"KELP_PORT", "nope"}, {"KELP_SCRIPT_EXECUTION_TIMEOUT_MS", "5"}}, &read);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::InvalidPort);
  // The list ends at the rejected port even though a valid timeout is set, so nothing after the
  // failure is read.
  EXPECT_EQ(read, (std::vector<std::string>{"KELP_MODE", "KELP_HOST", "KELP_PORT"}));
}

TEST(ConfigEnvTest, ReadsProcessEnvironment) {
  ::setenv("KELP_DIST_DIR", "from-env", 1);
  // The variable is set just for this call and removed before the checks, because a failing ASSERT
  // leaves the test at once and would otherwise pass the variable on to later tests.
  auto r = config_from_env();
  ::unsetenv("KELP_DIST_DIR");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().static_files.prod_public_dir, "from-env");
}

}  // namespace
}  // namespace kelp
