#include "server/config/global_config.h"

namespace kelp {

namespace {
// The one mutable global of the process; written once by server construction.
// Never destroyed, so threads still reading it while the process exits are safe.
OnceCell<Config>& g_config = *new OnceCell<Config>;
}  // namespace

Config clone_config(const Config& config) { return config; }

Result<void, Config> set_global_config(Config config) { return g_config.set(std::move(config)); }

const Config* global_config() { return g_config.get(); }

}  // namespace kelp
