// Reading what the extract script answered: the element tree to serialize,
// or the error that ends the render.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/server_error.h"
#include "util/json.h"
#include "util/json_tape.h"
#include "util/result.h"

namespace kelp::rsc {

// The "rsc" member of an extract answer (null included). The answer may be
// the record itself or its JSON text, which is parsed here, on the caller's
// thread. Failures are the JsExecution errors of an unusable answer: empty,
// not JSON, not an object, an error record, or no "rsc" member.
// `generated_keys`: the answer says its element keys of 0 are to be made as
// the rows are written.
struct RscAnswerTree {
  json::Value tree;
  bool generated_keys = false;
};
Result<RscAnswerTree, ServerError> extract_rsc_tree(std::string_view component_id, json::Value answer);

// The text of a successful answer indexed, with the entry of its "rsc"
// member, for writing the tree without building values. Nullopt for every
// other answer (errors included), which extract_rsc_tree reads.
struct IndexedRscTree {
  json::Tape tape;
  std::uint32_t tree = 0;
  bool generated_keys = false;
};
std::optional<IndexedRscTree> index_rsc_tree(std::string_view text);

}  // namespace kelp::rsc
