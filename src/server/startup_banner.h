// The start-up banner written to standard output before serving.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/config/config.h"

namespace kelp {

struct Server;

// Whether terminal styles go to standard output: CLICOLOR_FORCE (not "0")
// forces them, NO_COLOR (any value) or CLICOLOR=0 turns them off, otherwise
// only when standard output is a terminal.
bool stdout_styles_enabled();

// `text` wrapped in the SGR sequence `codes` (e.g. "1;34") when `enabled`.
std::string paint(std::string_view text, std::string_view codes, bool enabled);

// The banner's lines for the given inputs; `url` is "http://" plus the bound
// address. The head ends with the empty line before the Vite block.
std::string startup_banner_head(ServerMode mode, std::string_view url, const std::optional<std::string>& origin,
                                bool styled);
std::string startup_banner_tail(bool styled);
// Head and tail with nothing between them.
std::string startup_banner_text(ServerMode mode, std::string_view url,
                                const std::optional<std::string>& origin, bool styled);

void print_startup_banner(const Server& server);

}  // namespace kelp
