/*
 * Hashes a component id into the global name it is registered under, which the partial render
 * script also looks up; a change to any step here changes those names.
 */
#include "rsc/transform/component_hash.h"

#include <cstdint>

#include <fmt/format.h>

namespace kelp::rsc {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  // Keys are zero, so the initial state is the constants alone.
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::string component_hash(std::string_view component_id) {
  std::string bytes(component_id);
  // The extra byte is hashed and counted in the length, so it is part of every key.
  bytes.push_back(static_cast<char>(0xFF));
  SipState s;
  const std::size_t len = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(bytes[i + k]);
    s.compress(m);
  }
  // The last block holds the length's low byte on top and the 0 to 7 leftover bytes below. "Card"
  // has 5 bytes with the trailing one: the loop above is skipped, the top byte is 5 and the bytes
  // fill bits 0 to 39.
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xFF) << 56;
  for (std::size_t k = 0; i + k < len; ++k) last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
  s.compress(last);
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return fmt::format("{:x}", s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

std::string registration_key(std::string_view component_id) { return "Component_" + component_hash(component_id); }

}  // namespace kelp::rsc
