// The Vite block of the start-up banner.
#pragma once

#include <string>

#include "server/config/config.h"

namespace kelp::vite_proxy {

// The block's lines; empty in production.
std::string vite_proxy_banner_text(const Config& config, bool styled);

// Writes the block for the process-wide configuration to standard output;
// without one, logs an error and writes nothing.
void print_vite_proxy_banner();

}  // namespace kelp::vite_proxy
