// Native ops of the Web Crypto layer, over OpenSSL.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "runtime/core/extension.h"

namespace kelp::runtime::ext {

// A fixed seed makes random values reproducible (tests); without one the
// operating system's generator is used.
struct CryptoRandom {
  std::optional<std::mt19937_64> seeded;
};

std::vector<OpDecl> crypto_ops();

// "kelp_crypto": crypto.js, the ops, and a CryptoRandom from `seed`.
Extension crypto_extension(std::optional<std::uint64_t> seed);

}  // namespace kelp::runtime::ext
