// Black-box runs of the built executable.
#include <gtest/gtest.h>

#include <sstream>

#include "bin/kelp_process.h"

namespace kelp {
namespace {

using proc::RunOptions;
using proc::RunResult;
using proc::TempDir;
using proc::free_port;
using proc::run_kelp;

constexpr const char* kFullConfig = R"(mode = "Production"
[server]
host = "0.0.0.0"
port = 8080
enable_logging = true
timeout_seconds = 30
[vite]
host = "127.0.0.1"
port = 8081
enable_hmr_proxy = true
ws_protocol = "vite-hmr"
[static_files]
dev_public_dir = "public"
prod_public_dir = "dist"
enable_directory_listing = false
cache_control = "no-cache"
[rsc]
enable_ssr = true
enable_streaming = true
component_cache_size = 10
render_timeout_ms = 8000
script_execution_timeout_ms = 3000
enable_hot_reload = true
)";

// The port goes into the run settings alone and is not added to the arguments. A caller that wants
// the server to listen there has to name it in both places, as the tests below do with `--port` or
// `-p`.
RunOptions options(std::vector<std::string> args, std::optional<std::filesystem::path> cwd = std::nullopt,
                   std::optional<std::uint16_t> serve_port = std::nullopt) {
  RunOptions run;
  run.args = std::move(args);
  run.cwd = std::move(cwd);
  run.serve_port = serve_port;
  return run;
}

// Positions of `lines` in `text`, which must appear in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
  std::size_t at = 0;
  for (const std::string& line : lines) {
    std::size_t found = text.find(line, at);
    // A fatal assertion in a helper returns from the helper, not from the test, so checks after
    // the call still run.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    // Going on behind the whole match keeps matches from overlapping: {"ab", "b"} fails on "ab",
    // and a text listed twice has to occur twice. Other output may stand between two matches.
    at = found + line.size();
  }
}

// Usage errors leave with status 2 and write to stderr, which sets them apart from the start-up
// failures with status 1 in the next test. Help and version write to stdout and return 0.
TEST(StartupProcess, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_part;
    std::string err_part;
  };
  const Case cases[] = {
      {{"--version"}, 0, "kelp 0.2.6\n", ""},
      {{"-h"}, 0, "Usage: kelp [OPTIONS]", ""},
      {{"--mode", "Production"}, 2, "", "--mode: Production not in {development,dev,production,prod}"},
      {{"--port", "70000"}, 2, "", "--port"},
  };
  for (const Case& c : cases) {
    RunResult r = run_kelp(options(c.args));
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    // An empty part is a strict demand: the stream must have no output at all.
    if (c.out_part.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
    }
    if (c.err_part.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
  }
  }

TEST(StartupProcess, FailuresEndWithStatus1AndTheDebugForm) {
  TempDir dir;
  // Well-formed TOML, but with a number where the mode is a string elsewhere. The table expects it
  // to be reported as a parse failure all the same.
  dir.write("bad.toml", "mode = 1\n");
  // Something already listens on this port.
  const std::uint16_t taken = free_port();
  // The socket stays open until the loop is done. If it were closed earlier, the last case could
  // bind the port and would serve instead of failing.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Loopback matches the address in the expected bind message; the case passes no host, so the
  // program's default has to be the same one.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(taken);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // Ends before the system's own reason, which the table leaves open.
  const std::string bind_text = "Failed to bind to 127.0.0.1:" + std::to_string(taken) + ": ";

  // The 65535 row rests on the Vite port being one above the server port: 65535 + 1 is 65536,
  // which is 0 in sixteen bits, so the complaint names the Vite port although the user gave the
  // other one.
  struct Case {
    std::vector<std::string> args;
    std::string err_prefix;
    std::string out_part;  // logged before the failure
    // Whether the success line must be in the log. The taken port is the one case that passes
    // validation and fails later, at the bind.
    bool validated = false;
  };
  const Case cases[] = {
      {{"--port", "0"}, "Error: Internal(\"Server port cannot be 0\", None)\n", "Starting Kelp Server v0.2.6"},
      {{"--port", "65535"}, "Error: Internal(\"Vite port cannot be 0\", None)\n", ""},
      {{"--host", ""}, "Error: Internal(\"Server host cannot be empty\", None)\n", ""},
      {{"-c", "missing.toml"},
       "Error: Internal(\"Failed to load config file 'missing.toml': Failed to read config file: ",
       " INFO kelp: Loading configuration from file: missing.toml\n"},
      {{"-c", "bad.toml"}, "Error: Internal(\"Failed to load config file 'bad.toml': Failed to parse TOML: ",
       ""},
      {{"-p", std::to_string(taken)}, "Error: Network(\"" + bind_text,
       "ERROR kelp: Failed to create server: Network error: " + bind_text, true},
  };
  for (const Case& c : cases) {
    // The temporary directory is the working directory, so the relative names bad.toml and
    // missing.toml resolve there. No serve port is given because none of these runs should get as
    // far as answering.
    RunResult r = run_kelp(options(c.args, dir.path()));
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    // Start and end are checked apart because the middle may hold text from the system or the TOML
    // parser.
    EXPECT_TRUE(r.err.ends_with(", None)\n")) << r.err;
    // Unlike in the usage test, an empty part asks for nothing here: it is found at position 0.
    EXPECT_NE(r.out.find(c.out_part), std::string::npos) << r.out;
    // Compares both ways, so a success line logged before a validation failure fails the test too.
    EXPECT_EQ(r.out.find("Configuration loaded successfully") != std::string::npos, c.validated)
        << r.out;
  }
  ::close(holder);
}

TEST(StartupProcess, ServesUntilCtrlCThenExitsCleanly) {
  TempDir dir;
  // Without this directory the program warns that public does not exist, and the loop over the
  // WARN lines below would reject that.
  std::filesystem::create_directory(dir.path() / "public");
  const std::uint16_t port = free_port();
  const std::string p = std::to_string(port);
  const std::string vite = std::to_string(port + 1);  // no dev server there
  RunOptions run = options({"--port", p}, dir.path(), port);
  run.stop_signal = SIGINT;
  RunResult r = run_kelp(run);
  ASSERT_TRUE(r.answered) << r.out << r.err;
  // The 404 is the wanted answer: it shows that the server handles requests, with no page needed.
  EXPECT_TRUE(r.response.starts_with("HTTP/1.1 404 Not Found\r\n")) << r.response;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The pieces begin at the level, so whatever stands before it on the line is not compared. Both
  // the Vite check and the bind come before the banner, which therefore appears after the port is
  // held.
  expect_in_order(r.out, {" INFO kelp: Starting Kelp Server v0.2.6\n",
                          " INFO kelp: Configuration loaded from environment variables\n",
                          " INFO kelp: Configuration validation passed\n",
                          " INFO kelp: Configuration loaded successfully\n",
                          " INFO kelp: Server mode: development\n",
                          " INFO kelp::server: Initializing Kelp server in development mode\n",
                          " INFO kelp::server: Adding development routes\n",
                          " WARN kelp::server: Vite development server check failed: Network error: Failed to "
                          "connect to Vite server at 127.0.0.1:" + vite + ": Connection refused\n",
                          " WARN kelp::server: Make sure to start your Vite dev server for HMR to work\n",
                          " INFO kelp::server: Binding server to 127.0.0.1:" + p + "\n",
                          " INFO kelp: Server initialized, starting...\n",
                          "\n\U0001F680 Kelp Server\n\n  Mode: Development\n  Server: http://127.0.0.1:" + p +
                              "\n\n\nVite Development Proxy Configuration:\n"
                              "  \u2022 Vite server should be running on: http://127.0.0.1:" + vite + "\n"
                              "  \u2022 HTTP requests to /vite-server/* will be proxied\n"
                              "  \u2022 WebSocket connections for HMR are automatically proxied\n\n"
                              "Make sure your Vite dev server is running with:\n"
                              "  npm run dev  # or your preferred Vite command\n\n"
                              "Server is ready!\n\n",
                          " INFO kelp::server: Starting Kelp server on 127.0.0.1:" + p + "\n",
                          " INFO kelp: Received Ctrl+C\n",
                          " INFO kelp: Shutdown signal received, stopping server...\n",
                          " INFO kelp: Kelp Server shutdown complete\n"});
  // The other warning is the request log's line for the probe's 404.
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Both Vite warnings contain "Vite dev" and are skipped, which leaves the request log as the
    // one accepted source of WARN lines.
    if (line.find(" WARN ") == std::string::npos || line.find("Vite dev") != std::string::npos) continue;
    EXPECT_NE(line.find("Request completed with client error method=GET path=/some/path status=404"),
              std::string::npos)
        << line;
  }
  // No escape byte may appear in this run; the row with an empty NO_COLOR in the next test demands
  // them.
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos);
}

TEST(StartupProcess, StartVariants) {
  TempDir dir;
  dir.write("kelp.toml", kFullConfig);
  // In the bad-port row KELP_ORIGIN is valid by itself, yet "Origin:" must be missing, which shows
  // that the environment is dropped as a whole. The text " INFO kelp: " in the filter row ends in
  // colon and space, so it does not match lines of kelp::server, which that filter lets through.
  struct Case {
    // Without the port, which the loop appends.
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> present;  // in this order
    std::vector<std::string> absent;
  };
  // "{P}" stands for the port.
  const Case cases[] = {
      // No public directory; stopped with SIGTERM.
      {{},
       {},
       {" WARN kelp: Public directory does not exist: public\n",
        " WARN kelp: Static files will not be served correctly\n",
        " INFO kelp: Configuration validation passed\n", " INFO kelp: Received Ctrl+C\n",
        " INFO kelp: Kelp Server shutdown complete\n"},
       {"DEBUG"}},
      {{"-m", "prod"}, {}, {" WARN kelp: Public directory does not exist: dist\n", "Mode: Production\n"}, {}},
      // A bad variable discards the environment; start-up goes on with defaults.
      {{},
       {{"KELP_PORT", "abc"}, {"KELP_ORIGIN", "https://x"}},
       {" WARN kelp: Failed to load config from environment: Invalid port: abc, using defaults\n",
        " INFO kelp: Configuration validation passed\n"},
       {"Origin:"}},
      {{}, {{"KELP_ORIGIN", "https://example.test"}}, {"  Server: http://127.0.0.1:{P}\n  Origin: https://example.test\n"}, {}},
      // The command line replaces the file's mode, host and ports.
      {{"-c", "kelp.toml"},
       {},
       {" INFO kelp: Loading configuration from file: kelp.toml\n", " INFO kelp: Server mode: development\n",
        " INFO kelp::server: Starting Kelp server on 127.0.0.1:{P}\n"},
       {"Configuration loaded from environment"}},
      // Verbose wins over quiet and shows source locations.
      {{"-v", "-q"},
       {},
       {" INFO kelp: src/bin/", "DEBUG kelp::server: src/server/server.cc:",
        "No .env file found or error loading .env: "},
       {}},
      {{"-q"}, {}, {" WARN kelp: Public directory does not exist: public\n"}, {" INFO "}},
      // A valid filter variable replaces the flags; an invalid one is ignored.
      {{"-q"}, {{"KELP_LOG", "kelp::server=debug,kelp=warn"}}, {"DEBUG kelp::server: No .env file"}, {" INFO kelp: "}},
      {{"-q"}, {{"KELP_LOG", "kelp=???"}}, {" WARN kelp: "}, {" INFO ", "DEBUG"}},
      // An empty NO_COLOR leaves colours on even when writing to a file.
      {{}, {{"NO_COLOR", ""}}, {"\x1b[2m", "\x1b[32m INFO\x1b[0m", "\x1b[33m WARN\x1b[0m"}, {}},
  };
  for (const Case& c : cases) {
    const std::uint16_t port = free_port();
    std::vector<std::string> args = c.args;
    args.push_back("--port");
    args.push_back(std::to_string(port));
    // The shared directory holds just kelp.toml: hence the warnings about public and dist, and the
    // messages about a missing .env file.
    RunOptions run = options(args, dir.path(), port);
    run.env = c.env;
    RunResult r = run_kelp(run);
    // Names the case in failures raised inside expect_in_order as well, whose own message shows
    // just the text.
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + testing::PrintToString(c.env));
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> present;
    for (std::string line : c.present) {
      // Replaces the first "{P}" of a line, so a row can use it once per string. The line is a
      // copy because the table is const.
      if (auto at = line.find("{P}"); at != std::string::npos) line.replace(at, 3, std::to_string(port));
      present.push_back(line);
    }
    expect_in_order(r.out, present);
    for (const std::string& text : c.absent) EXPECT_EQ(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  }
}

TEST(StartupProcess, BindsAnIpv6LiteralHost) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  // The port stays 0, so the system picks a free one and the bind fails just for want of the
  // address. A machine without IPv6 loopback skips the test.
  const bool has_ipv6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (probe >= 0) ::close(probe);
  if (!has_ipv6) GTEST_SKIP() << "no IPv6 loopback";

  TempDir dir;
  const std::uint16_t port = free_port();
  const std::string p = std::to_string(port);
  // The host goes in without brackets and must come out as [::1]:port in the log and the URL,
  // where bare colons would run into the port.
  RunOptions run = options({"-H", "::1", "-p", p}, dir.path(), port);
  run.ipv6 = true;
  RunResult r = run_kelp(run);
  ASSERT_TRUE(r.answered) << r.out << r.err;
  EXPECT_EQ(r.status, 0);
  expect_in_order(r.out, {"Binding server to [::1]:" + p + "\n", "  Server: http://[::1]:" + p + "\n",
                          "Starting Kelp server on [::1]:" + p + "\n"});
}

}  // namespace
}  // namespace kelp
