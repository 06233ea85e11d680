/*
 * Initialises OpenSSL and its error strings, with one atomic flag that admits a single caller.
 */
#include "bin/tls_provider.h"

#include <atomic>

#include <openssl/ssl.h>

namespace kelp {

Result<void, std::string> install_tls_provider() {
  static std::atomic<bool> installed{false};
  // The flag is set before OpenSSL is called, so after a failed attempt later calls fail too.
  if (installed.exchange(true) ||
      OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
    return Err(std::string("Failed to install TLS crypto provider"));
  }
  return {};
}

}  // namespace kelp
