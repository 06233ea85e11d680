/*
 * Backs the script side of Web Crypto with OpenSSL: random bytes, UUIDs, digests, HMAC, comparison
 * and AES-GCM. The ops read their arguments from the call, return bad ones as errors and copy
 * results into new V8 values, except that get_random_values writes into the caller's array. Random
 * bytes come from fill_random, which prefers a seeded generator found in the op state, so a seed
 * takes effect only after the extension's initialiser has run. Digest and HMAC share one name
 * lookup.
 */
#include "runtime/ext/crypto/crypto_ops.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>
#include <string>

#include "runtime/core/binding.h"
#include "runtime/core/op_state.h"
#include "runtime/ext/web/bytes.h"
#include "runtime/ext/web/platform_extensions.h"

namespace kelp::runtime::ext {
namespace {

// Gives OpenSSL failures and unusable AES parameters the same error class, so script can tell them
// from type errors.
OpError operation_error(std::string message) { return OpError::of_class("DOMExceptionOperationError", message); }

Result<void, OpError> fill_random(OpCall& call, std::uint8_t* data, std::size_t size) {
  auto* random = call.state().try_borrow<CryptoRandom>();
  if (random != nullptr && random->seeded) {
    // One generator step per byte, low eight bits kept. The stream therefore does not depend on
    // how calls split it: 4 bytes and then 12 give the same 16 as a single call.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((*random->seeded)() & 0xff);
    return {};
  }
  if (size > 0 && RAND_bytes(data, static_cast<int>(size)) != 1) return Err(operation_error("random source failed"));
  return {};
}

// op_crypto_get_random_values(Uint8Array): fills it in place.
OpResult get_random_values(OpCall& call) {
  if (!call.arg(0)->IsUint8Array()) return Err(OpError::type_error("expected a Uint8Array"));
  auto view = call.arg(0).As<v8::Uint8Array>();
  auto* base = static_cast<std::uint8_t*>(view->Buffer()->GetBackingStore()->Data());
  // An empty buffer may have no storage at all; then there is nothing to fill. The view can start
  // inside its buffer, so the offset is added and bytes outside the view stay untouched.
  if (base != nullptr) {
    if (auto r = fill_random(call, base + view->ByteOffset(), view->ByteLength()); !r) return Err(r.error());
  }
  return call.undefined();
}

OpResult random_uuid(OpCall& call) {
  std::uint8_t b[16];
  if (auto r = fill_random(call, b, sizeof b); !r) return Err(r.error());
  // Marks the UUID as version 4 with the standard variant: the high half of byte 6 becomes 4 and
  // the top two bits of byte 8 become 10. For example 0xab turns into 0x4b, and 0xff into 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating zero make 37.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return op_value(v8::String::NewFromUtf8(call.isolate(), text).ToLocalChecked());
}

// Names match exactly, case included: "sha-256" yields null, which callers report as unsupported.
const EVP_MD* digest_of(std::string_view name) {
  if (name == "SHA-1") return EVP_sha1();
  if (name == "SHA-256") return EVP_sha256();
  if (name == "SHA-384") return EVP_sha384();
  if (name == "SHA-512") return EVP_sha512();
  return nullptr;
}

// op_crypto_digest(name, bytes) -> Uint8Array
OpResult digest(OpCall& call) {
  auto name = call.string_arg(0);
  if (!name) return Err(name.error());
  const EVP_MD* md = digest_of(*name);
  if (md == nullptr) return Err(OpError::of_class("DOMExceptionNotSupportedError", "Unsupported digest " + *name));
  auto data = bytes_arg(call, 1);
  if (!data) return Err(data.error());
  // Sized for the largest digest OpenSSL has; `len` receives the real length, 32 for SHA-256, and
  // only that many bytes are returned.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data->data(), data->size(), out, &len, md, nullptr) != 1) return Err(operation_error("digest failed"));
  return op_value(new_uint8_array(call.isolate(), {out, len}));
}

// op_crypto_hmac(hash, key, data) -> Uint8Array
OpResult hmac(OpCall& call) {
  auto name = call.string_arg(0);
  if (!name) return Err(name.error());
  const EVP_MD* md = digest_of(*name);
  if (md == nullptr) return Err(OpError::of_class("DOMExceptionNotSupportedError", "Unsupported hash " + *name));
  auto key = bytes_arg(call, 1);
  if (!key) return Err(key.error());
  auto data = bytes_arg(call, 2);
  if (!data) return Err(data.error());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(md, key->data(), static_cast<int>(key->size()), data->data(), data->size(), out, &len) == nullptr) {
    return Err(operation_error("HMAC failed"));
  }
  return op_value(new_uint8_array(call.isolate(), {out, len}));
}

// op_crypto_equal(a, b) -> bool, in constant time for equal lengths.
OpResult equal(OpCall& call) {
  auto a = bytes_arg(call, 0);
  if (!a) return Err(a.error());
  auto b = bytes_arg(call, 1);
  if (!b) return Err(b.error());
  // Lengths are compared first, so the memory comparison cannot run past the shorter input.
  bool same = a->size() == b->size() && CRYPTO_memcmp(a->data(), b->data(), a->size()) == 0;
  return op_value(v8::Boolean::New(call.isolate(), same));
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Takes the key size in bytes, so 16 selects AES-128. Null for other sizes becomes an operation
// error in the caller.
const EVP_CIPHER* aes_gcm_for(std::size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// op_crypto_aes_gcm(encrypt, key, iv, data, additionalData, tagBytes) ->
// Uint8Array: ciphertext followed by the tag, or the plaintext.
OpResult aes_gcm(OpCall& call) {
  const bool encrypt = call.arg(0)->BooleanValue(call.isolate());
  auto key = bytes_arg(call, 1);
  auto iv = bytes_arg(call, 2);
  auto data = bytes_arg(call, 3);
  auto aad = bytes_arg(call, 4);
  auto tag_bytes = call.number_arg(5);
  if (!key || !iv || !data || !aad || !tag_bytes) return Err(OpError::type_error("invalid AES-GCM arguments"));
  const EVP_CIPHER* cipher = aes_gcm_for(key->size());
  if (cipher == nullptr) return Err(operation_error("Invalid AES key length"));
  const auto tag_len = static_cast<std::size_t>(*tag_bytes);
  if (iv->empty()) return Err(operation_error("The IV must not be empty"));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Err(operation_error("out of memory"));
  // Narrowed below for decryption, where the tag must not be fed to the cipher as data.
  auto input = *data;
  std::vector<std::uint8_t> tag;
  if (!encrypt) {
    if (input.size() < tag_len) return Err(operation_error("The data is shorter than the tag"));
    // The tag is the tail of the input: 36 bytes with a 16-byte tag leave 20 bytes of ciphertext.
    // The size check above keeps both subtractions from wrapping.
    tag.assign(input.end() - static_cast<std::ptrdiff_t>(tag_len), input.end());
    input = input.first(input.size() - tag_len);
  }
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // Set up in three steps because the IV length must be known before OpenSSL reads the IV: choose
  // the cipher, set the length, then pass key and IV. In one step the IV would be read at the
  // cipher's default length.
  if (init(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv->size()), nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, key->data(), iv->data()) != 1) {
    return Err(operation_error("AES-GCM setup failed"));
  }
  int len = 0;
  auto update = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  // A null output tells OpenSSL that these bytes are authenticated but not encrypted. They have to
  // go in before the payload.
  if (!aad->empty() && update(ctx.get(), nullptr, &len, aad->data(), static_cast<int>(aad->size())) != 1) {
    return Err(operation_error("AES-GCM failed"));
  }
  // Room for the data, a spare block and the tag. Encrypting 20 bytes with a 16-byte tag allocates
  // 52 and returns the first 36, as `total` counts what was really written.
  std::vector<std::uint8_t> out(input.size() + 16 + tag_len);
  int total = 0;
  if (!input.empty()) {
    if (update(ctx.get(), out.data(), &len, input.data(), static_cast<int>(input.size())) != 1) {
      return Err(operation_error("AES-GCM failed"));
    }
    total = len;
  }
  if (encrypt) {
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return Err(operation_error("AES-GCM failed"));
    total += len;
    // The tag exists only after the final call, and is appended straight behind the ciphertext.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_len), out.data() + total) != 1) {
      return Err(operation_error("AES-GCM failed"));
    }
    total += static_cast<int>(tag_len);
  } else {
    // The expected tag must be set before the final call, which does the comparison. On a mismatch
    // the function returns here, so the plaintext already written to `out` does not reach script.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_len), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) {
      return Err(operation_error("The operation failed for an operation-specific reason"));
    }
    total += len;
  }
  return op_value(new_uint8_array(call.isolate(), {out.data(), static_cast<std::size_t>(total)}));
}

}  // namespace

std::vector<OpDecl> crypto_ops() {
  return {
      OpDecl::make_sync("op_crypto_get_random_values", get_random_values),
      OpDecl::make_sync("op_crypto_random_uuid", random_uuid),
      OpDecl::make_sync("op_crypto_digest", digest),
      OpDecl::make_sync("op_crypto_hmac", hmac),
      OpDecl::make_sync("op_crypto_equal", equal),
      OpDecl::make_sync("op_crypto_aes_gcm", aes_gcm),
  };
}

Extension crypto_extension(std::optional<std::uint64_t> seed) {
  Extension e = extension_with_modules("kelp_crypto", {"crypto.js"});
  e.ops = crypto_ops();
  // Builds a new generator on each run, so op states made with the same seed start the same
  // sequence.
  e.op_state_init = [seed](OpState& state) {
    CryptoRandom random;
    if (seed) random.seeded.emplace(*seed);
    state.put(std::move(random));
  };
  return e;
}

}  // namespace kelp::runtime::ext
