/*
 * Assembles the Node extension and implements its one native op, a one-shot digest through
 * OpenSSL. Scripts are embedded modules, while the services they rely on are created from the
 * resolver when an op state is initialised.
 */
#include "runtime/ext/node/node_extension.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "runtime/core/binding.h"
#include "runtime/core/op_state.h"
#include "runtime/ext/web/bytes.h"
#include "runtime/ext/web/platform_extensions.h"

namespace kelp::runtime::ext::node {
namespace {

// Matching ignores case but not punctuation: "SHA256" is found, "sha-256" gives null. The result
// points to OpenSSL's own static data and must not be freed.
const EVP_MD* hash_named(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "md5") return EVP_md5();
  if (name == "sha1") return EVP_sha1();
  if (name == "sha224") return EVP_sha224();
  if (name == "sha256") return EVP_sha256();
  if (name == "sha384") return EVP_sha384();
  if (name == "sha512") return EVP_sha512();
  return nullptr;
}

// op_node_hash_digest(algorithm, bytes) -> Uint8Array
OpResult op_node_hash_digest(OpCall& call) {
  auto name = call.string_arg(0);
  if (!name) return Err(name.error());
  const EVP_MD* md = hash_named(*name);
  if (md == nullptr) return Err(OpError::error("Digest method not supported"));
  auto data = bytes_arg(call, 1);
  if (!data) return Err(data.error());
  // Large enough for any OpenSSL digest; len then holds the real size, 32 for sha256, and only
  // those bytes are returned.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data->data(), data->size(), out, &len, md, nullptr) != 1) return Err(OpError::error("digest failed"));
  return op_value(new_uint8_array(call.isolate(), {out, len}));
}

}  // namespace
}  // namespace kelp::runtime::ext::node

namespace kelp::runtime::ext {

Extension node_extension(std::shared_ptr<node::Resolver> resolver) {
  Extension e;
  e.name = node::kNodeExtensionName;
  e.modules = embedded_modules(e.name, {"host.js", "buffer.js", "process.js", "globals.js"});
  e.modules.push_back(vendor_module(e.name, "vendor_buffer.js", "buffer.js"));
  e.entry_module = "ext:kelp_node/globals.js";
  e.ops = {OpDecl::make_sync("op_node_hash_digest", node::op_node_hash_digest)};
  // The closure shares ownership of the resolver, which must not be null because it is
  // dereferenced here. Each initialisation calls create_node_services again, while the file system
  // handle is the resolver's own.
  e.op_state_init = [resolver = std::move(resolver)](OpState& state) {
    state.put(resolver->fs);
    state.put(node::create_node_services(*resolver));
  };
  return e;
}

Extension init_node_extension() { return init_extension("node"); }

}  // namespace kelp::runtime::ext
