/*
 * Turns the command line into settings, or into the text and exit status to end the process with.
 * parse_arguments() does this without printing or exiting: it refuses options standing where a
 * value belongs, hands the rest to CLI11, and turns a parse error, help and version included, into
 * an outcome without args. parse_command_line() wraps it, printing that outcome and exiting.
 * parse_port_arg() serves both as the port's validator and as its final conversion, so the two
 * can't disagree.
 */
#include "bin/cli.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <CLI/CLI.hpp>

namespace kelp {
namespace {

constexpr int kUsageErrorStatus = 2;

struct ValueOption {
  const char* short_name;
  const char* long_name;
  const char* type_name;
};
// Has to be kept in step with the value options added in parse_arguments(). One missing here would
// take a following option as its value.
constexpr ValueOption kValueOptions[] = {
    {"-m", "--mode", "MODE"}, {"-c", "--config", "FILE"}, {"-H", "--host", "HOST"}, {"-p", "--port", "PORT"}};

// A value option whose next argument is itself an option has no value: the
// parser would otherwise take that option as the value (a host "-v", a
// configuration file "-q").
void reject_option_as_value(const std::vector<std::string>& args) {
  // Starts after the program path and stops one short of the end, so args[i + 1] exists. An option
  // with nothing after it is left to the parser.
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    const std::string& next = args[i + 1];
    // An empty argument or a lone "-" may be a value. Anything longer that starts with a dash may
    // not, so "--port -1" is refused here.
    if (next.size() < 2 || next[0] != '-') continue;
    for (const auto& o : kValueOptions)
      if (args[i] == o.short_name || args[i] == o.long_name)
        throw CLI::ArgumentMismatch::TypedAtLeast(o.long_name, 1, o.type_name);
  }
}

}  // namespace

std::optional<std::uint16_t> parse_port_arg(const std::string& text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so the value never exceeds 655,359 and can't overflow however long
    // the text is. "+80" and "0080" both give 80, while "0x50" and "+" give nothing.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

CliOutcome parse_arguments(const std::vector<std::string>& args) {
  std::string program = "kelp";
  if (!args.empty() && !args[0].empty()) {
    program = std::filesystem::path(args[0]).filename().string();
  }

  CLI::App app{"Kelp HTTP Server", program};
  // Removes the default help flag, so that adding it again further down lists it after the other
  // options.
  app.set_help_flag();
  std::string mode = "development";
  std::string config;
  std::string host = "127.0.0.1";
  std::string port_text = "3000";
  bool verbose = false;
  bool quiet = false;

  app.add_option("-m,--mode", mode, "Server mode: development or production")
      ->type_name("MODE")
      ->capture_default_str()
      ->check(CLI::IsMember({"development", "dev", "production", "prod"}));
  auto* config_opt = app.add_option("-c,--config", config, "Configuration file path (TOML format)")
                         ->type_name("FILE");
  app.add_option("-H,--host", host, "Server host address")->type_name("HOST")->capture_default_str();
  // Read as text and checked here: the parser's own integer conversion
  // accepts octal and hex forms.
  app.add_option("-p,--port", port_text, "Server port")
      ->type_name("PORT")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (parse_port_arg(value)) return {};
            return "invalid value '" + value + "': expected a decimal port from 0 to 65535";
          },
          "", ""));
  app.add_flag("-v,--verbose", verbose, "Enable verbose logging");
  app.add_flag("-q,--quiet", quiet, "Reduce log output");
  app.set_help_flag("-h,--help", "Print help information");
  app.set_version_flag("-V,--version", "kelp 0.2.6", "Print version information");

  // The parser drops an empty joined value ("--host=") and would take the
  // next argument instead; pass it as a separate empty argument.
  std::vector<std::string> reversed;
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    if (it + 1 == args.rend()) break;  // the program path
    // Matches only when the sole "=" is the last character; "--host=a=" has a value and passes
    // unchanged.
    if (it->starts_with("--") && it->size() > 3 && it->back() == '=' &&
        it->find('=') == it->size() - 1) {
      // CLI11 takes the vector in reverse and reads it from the back, so the empty value is pushed
      // before its option's name.
      reversed.emplace_back();
      reversed.push_back(it->substr(0, it->size() - 1));
    } else {
      reversed.push_back(*it);
    }
  }

  CliOutcome outcome;
  try {
    // Inside the try block, so its exception becomes a usage error just like the parser's own.
    reject_option_as_value(args);
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    int code = app.exit(e, out, err);
    // Help and version also arrive as exceptions, with code 0. The parser's various error codes
    // all become 2.
    outcome.exit_status = code == 0 ? 0 : kUsageErrorStatus;
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
  }

  CommandLineArgs parsed;
  parsed.mode = mode;
  // Set only when the option was given, so a missing --config can be told from an empty one.
  if (config_opt->count() > 0) parsed.config = config;
  parsed.host = host;
  // The text is either the default or has passed the validator, so a value is present.
  parsed.port = *parse_port_arg(port_text);
  parsed.verbose = verbose;
  parsed.quiet = quiet;
  outcome.args = std::move(parsed);
  return outcome;
}

CommandLineArgs parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  CliOutcome outcome = parse_arguments(args);
  if (outcome.args) return std::move(*outcome.args);
  std::fputs(outcome.out.c_str(), stdout);
  std::fputs(outcome.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(outcome.exit_status);
}

}  // namespace kelp
