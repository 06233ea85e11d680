// Process-wide set-up of the TLS library, before anything uses TLS.
#pragma once

#include <string>

#include "util/result.h"

namespace kelp {

// Initialises OpenSSL once. A second call fails with
// "Failed to install TLS crypto provider".
Result<void, std::string> install_tls_provider();

}  // namespace kelp
