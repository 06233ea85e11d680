// The Node-compatibility extension: the Node services of one runtime
// instance in its op state, and the native hash behind node:crypto.
#pragma once

#include <memory>

#include "runtime/core/extension.h"
#include "runtime/ext/node/resolver.h"

namespace kelp::runtime::ext::node {

inline constexpr const char* kNodeExtensionName = "kelp_node";

}  // namespace kelp::runtime::ext::node

namespace kelp::runtime::ext {

// Puts the file-system handle `fs` and a create_node_services record into
// the op state at instance start; op op_node_hash_digest.
Extension node_extension(std::shared_ptr<node::Resolver> resolver);

// "init_node": depends on "kelp"; its entry "ext:init_node/init_node.js"
// installs the Node fallbacks and the node: module map.
Extension init_node_extension();

}  // namespace kelp::runtime::ext
