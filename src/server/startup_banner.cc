/*
 * Composes the start-up text and writes it to standard output. print_startup_banner decides once
 * whether to style, then writes the head, the Vite block in development, and the tail. The
 * functions that build text take the styling decision as an argument and read neither environment
 * nor terminal.
 */
#include "server/startup_banner.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "server/server.h"
#include "server/vite_proxy/proxy_banner.h"

namespace kelp {
namespace {

// A variable that is set but empty gives an empty view, not nullopt, which lets NO_COLOR count
// with any value. The view points into the environment and is valid only until that variable
// changes.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

bool stdout_styles_enabled() {
  // Checked first, so CLICOLOR_FORCE=1 wins even when NO_COLOR is set or output goes to a pipe.
  if (auto force = env("CLICOLOR_FORCE"); force && *force != "0") return true;
  if (env("NO_COLOR")) return false;
  if (auto clicolor = env("CLICOLOR"); clicolor && *clicolor == "0") return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string paint(std::string_view text, std::string_view codes, bool enabled) {
  if (!enabled) return std::string(text);
  // paint("Mode:", "1", true) gives ESC "[1mMode:" ESC "[0m"; the closing reset keeps the style
  // from running into later text.
  std::string out = "\x1b[";
  out += codes;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string startup_banner_head(ServerMode mode, std::string_view url, const std::optional<std::string>& origin,
                                bool styled) {
  const bool production = mode == ServerMode::Production;
  std::string out = "\n";
  out += paint("\U0001F680 Kelp Server", "1;34", styled) + "\n\n";
  out += "  " + paint("Mode:", "1", styled) + " " +
         (production ? paint("Production", "32", styled) : paint("Development", "33", styled)) +
         "\n";
  out += "  " + paint("Server:", "1", styled) + " " + paint(url, "4;36", styled) + "\n";
  if (origin) out += "  " + paint("Origin:", "1", styled) + " " + paint(*origin, "36", styled) + "\n";
  out += "\n";
  return out;
}

std::string startup_banner_tail(bool styled) { return paint("Server is ready!", "1;32", styled) + "\n\n"; }

std::string startup_banner_text(ServerMode mode, std::string_view url,
                                const std::optional<std::string>& origin, bool styled) {
  return startup_banner_head(mode, url, origin, styled) + startup_banner_tail(styled);
}

void print_startup_banner(const Server& server) {
  const bool styled = stdout_styles_enabled();
  const std::string head = startup_banner_head(server.config.mode, "http://" + format_endpoint(server.local_addr),
                                               server.config.server.origin, styled);
  std::fwrite(head.data(), 1, head.size(), stdout);
  // Flushed before the Vite block so that the order holds even if that block is written past
  // stdio's buffer.
  std::fflush(stdout);
  if (server.config.mode == ServerMode::Development) vite_proxy::print_vite_proxy_banner();
  const std::string tail = startup_banner_tail(styled);
  std::fwrite(tail.data(), 1, tail.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kelp
