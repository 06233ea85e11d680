/*
 * Composes the start-up notice about the Vite proxy and prints it to standard output. The text is
 * built apart from the printing, from the configuration and a style flag alone.
 */
#include "server/vite_proxy/proxy_banner.h"

#include <cstdio>

#include "server/config/global_config.h"
#include "server/startup_banner.h"
#include "server/vite_proxy/http_proxy.h"
#include "util/log.h"

namespace kelp::vite_proxy {

std::string vite_proxy_banner_text(const Config& config, bool styled) {
  // Production yields an empty string, so the printing function then writes nothing.
  if (config.mode == ServerMode::Production) return {};
  std::string out = "\n";
  out += paint("Vite Development Proxy Configuration:", "1;34", styled) + "\n";
  out += "  \u2022 Vite server should be running on: " +
         paint("http://" + join_host_port(config.vite.host, config.vite.port), "36", styled) + "\n";
  out += "  \u2022 HTTP requests to /vite-server/* will be proxied\n";
  out += "  \u2022 WebSocket connections for HMR are automatically proxied\n";
  out += "\n";
  out += paint("Make sure your Vite dev server is running with:", "33", styled) + "\n";
  out += "  npm run dev  # or your preferred Vite command\n";
  out += "\n";
  return out;
}

// Needs the global configuration to be set beforehand; without it an error is logged and no banner
// appears.
void print_vite_proxy_banner() {
  const Config* config = global_config();
  if (config == nullptr) {
    log::error(kLogTarget, "Configuration not available");
    return;
  }
  const std::string text = vite_proxy_banner_text(*config, stdout_styles_enabled());
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Redirected output is usually block-buffered, so without the flush the banner could appear much
  // later.
  std::fflush(stdout);
}

}  // namespace kelp::vite_proxy
