// The executable's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelp {

struct CommandLineArgs {
  std::string mode = "development";  // "development", "dev", "production" or "prod"
  std::optional<std::string> config;
  std::string host = "127.0.0.1";
  std::uint16_t port = 3000;
  bool verbose = false;
  bool quiet = false;
};

// What parsing decided: either arguments to run with, or an exit status with
// the texts to print first (help/version on stdout, usage errors on stderr).
struct CliOutcome {
  std::optional<CommandLineArgs> args;
  int exit_status = 0;
  std::string out;
  std::string err;
};

// args[0] is the executable's path; its file name is shown in the usage line.
CliOutcome parse_arguments(const std::vector<std::string>& args);

// Parses the process's arguments; prints and exits (0 for help and version,
// 2 for usage errors) when there is nothing to run.
CommandLineArgs parse_command_line(int argc, const char* const* argv);

// A decimal port 0..65535 with an optional leading "+"; nothing else.
std::optional<std::uint16_t> parse_port_arg(const std::string& text);

}  // namespace kelp
