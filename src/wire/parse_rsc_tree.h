// Reads the JSON element tree that the page JavaScript returns into nodes.
#pragma once

#include <cstddef>
#include <string>

#include "wire/rsc_tree.h"
#include "util/json.h"
#include "util/result.h"

namespace kelp::wire {

// Nesting beyond this many nodes is refused rather than recursed into.
inline constexpr std::size_t kMaxTreeDepth = 1000;

// Converts one JSON value and everything it holds; the first error met is
// the result ("Invalid element props", "RSC tree too deep", ...).
Result<RscTreeNode, std::string> parse_rsc_tree(const json::Value& value);

// The JSON value a node stands for: written as an element tree, it gives the
// text the node was read from. Its values are allocated from `storage`.
json::Value rsc_tree_value(const RscTreeNode& node, boost::json::storage_ptr storage = {});

// True when an element type names a client component ("$L..." or "path#export").
bool names_client_reference(std::string_view type);

}  // namespace kelp::wire
