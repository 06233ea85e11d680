/*
 * Feeds argument lists to parse_arguments and checks the outcome it returns. An accepted line
 * yields filled-in arguments; a refused one, or a request for help or the version, yields text and
 * an exit status instead. The accepted and refused forms are tables, so a new case is usually one
 * more row.
 */
#include "bin/cli.h"

#include <gtest/gtest.h>

namespace kelp {
namespace {

CliOutcome parse(std::vector<std::string> args) {
  // The parser expects the program path first, as in argv, so the cases list only what follows it.
  // The help text must still say plain "kelp".
  args.insert(args.begin(), "/usr/local/bin/kelp");
  return parse_arguments(args);
}

TEST(CommandLine, AcceptedForms) {
  using Config = std::optional<std::string>;
  struct Case {
    std::vector<std::string> args;
    std::string mode;
    Config config;
    std::string host;
    std::uint16_t port;
    bool verbose, quiet;
  };
  const std::string dev = "development", local = "127.0.0.1";
  // Each row states all six results, so an option that disturbs another one's default fails too.
  // Modes are kept as typed: "prod" does not become "production". A config path need not exist, an
  // empty host is accepted in both spellings, and 0 and 65535 are the ends of the port range. With
  // -v and -q both flags stay set; choosing between them is not the parser's job.
  const Case cases[] = {
      {{}, dev, std::nullopt, local, 3000, false, false},
      {{"--mode", "prod"}, "prod", std::nullopt, local, 3000, false, false},
      {{"-m", "dev"}, "dev", std::nullopt, local, 3000, false, false},
      {{"--mode=production"}, "production", std::nullopt, local, 3000, false, false},
      {{"-c", "kelp.toml"}, dev, "kelp.toml", local, 3000, false, false},
      {{"--config", "/no/such/file"}, dev, "/no/such/file", local, 3000, false, false},
      {{"-H", "0.0.0.0", "-p", "8080"}, dev, std::nullopt, "0.0.0.0", 8080, false, false},
      {{"--host=", "-q"}, dev, std::nullopt, "", 3000, false, true},
      {{"-H", ""}, dev, std::nullopt, "", 3000, false, false},
      {{"--host", "::1", "--port=65535"}, dev, std::nullopt, "::1", 65535, false, false},
      {{"-p", "0"}, dev, std::nullopt, local, 0, false, false},
      {{"-p", "010"}, dev, std::nullopt, local, 10, false, false},  // decimal, not octal
      {{"-v", "-q"}, dev, std::nullopt, local, 3000, true, true},
      {{"--quiet"}, dev, std::nullopt, local, 3000, false, true},
  };
  for (const Case& c : cases) {
    CliOutcome outcome = parse(c.args);
    // ASSERT because the arguments are dereferenced next; the message names the row that was
    // refused.
    ASSERT_TRUE(outcome.args) << testing::PrintToString(c.args) << outcome.err;
    const CommandLineArgs& a = *outcome.args;
    EXPECT_EQ(a.mode, c.mode);
    EXPECT_EQ(a.config, c.config);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.verbose, c.verbose);
    EXPECT_EQ(a.quiet, c.quiet);
  }
}

TEST(CommandLine, UsageErrorsExitWithStatus2OnStderr) {
  struct Case {
    std::vector<std::string> args;
    // Only a part of the message, so the text around it may change. Where the row gives just the
    // option or the stray word, naming it is enough.
    std::string error_part;
  };
  // Modes are case-sensitive, hence "Production" fails. A port must be a plain decimal number that
  // fits 16 bits: 65536 is one too many, and a hex prefix or a leading space is refused rather
  // than skipped.
  const Case cases[] = {
      {{"--mode", "Production"}, "--mode: Production not in {development,dev,production,prod}"},
      {{"--port", "65536"}, "--port: invalid value '65536'"},
      {{"--port", "abc"}, "--port: invalid value 'abc'"},
      {{"--port", "0x10"}, "--port: invalid value '0x10'"},
      {{"--port", " 80"}, "--port: invalid value ' 80'"},
      {{"--port", "-1"}, "--port"},
      {{"--port"}, "--port"},
      // An option where a value belongs leaves the value missing.
      {{"-H", "-v"}, "--host: 1 required HOST missing"},
      {{"--config", "-q"}, "--config: 1 required FILE missing"},
      {{"-m", "--verbose"}, "--mode: 1 required MODE missing"},
      {{"--frobnicate"}, "--frobnicate"},
      {{"stray"}, "stray"},
  };
  for (const Case& c : cases) {
    CliOutcome outcome = parse(c.args);
    EXPECT_FALSE(outcome.args);
    EXPECT_EQ(outcome.exit_status, 2) << testing::PrintToString(c.args);
    // Errors must leave standard output empty, so that a caller reading it gets no stray text.
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find(c.error_part), std::string::npos) << outcome.err;
  }
}

TEST(CommandLine, HelpAndVersionExitWithStatus0OnStdout) {
  CliOutcome version = parse({"-V"});
  EXPECT_EQ(version.exit_status, 0);
  // Compared whole, newline included, so this line has to change together with the program's
  // version.
  EXPECT_EQ(version.out, "kelp 0.2.6\n");
  EXPECT_EQ(version.err, "");

  CliOutcome help = parse({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.err, "");
  const std::string& h = help.out;
  EXPECT_TRUE(h.starts_with("Kelp HTTP Server\nUsage: kelp [OPTIONS]")) << h;
  // Options in declared order, built-in flags last, with defaults and values.
  std::size_t at = 0;
  // Each search starts where the previous part was found, so a part that is present but out of
  // order fails as well.
  for (const char* part :
       {"-m,--mode MODE:{development,dev,production,prod}=development",
        "Server mode: development or production", "-c,--config FILE",
        "Configuration file path (TOML format)", "-H,--host HOST=127.0.0.1", "Server host address",
        "-p,--port PORT=3000", "Server port", "-v,--verbose", "Enable verbose logging", "-q,--quiet",
        "Reduce log output", "-h,--help", "-V,--version"}) {
    std::size_t found = h.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n" << h;
    at = found;
  }
  // The short flag must give the very same text as --help.
  EXPECT_EQ(parse({"-h"}).out, h);
}

}  // namespace
}  // namespace kelp
