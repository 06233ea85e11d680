// One RSC row requested by page JavaScript through op_send_chunk_to_host,
// read from JSON text, and the row text it becomes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace kelp::wire {

struct ModuleReference {
  std::string row_id;
  std::string module_id;
  std::vector<std::string> chunks;
  std::string name;
  bool async_module = false;
};
struct ReactElement {
  std::string row_id;
  json::Value element;
};
struct SymbolRef {
  std::string row_id;
  std::string symbol_ref;
};
struct ErrorRow {
  std::string row_id;
  std::string message;
  std::optional<std::string> stack;
  std::optional<std::string> phase;
  std::optional<std::string> digest;
};
struct Complete {
  std::optional<std::string> final_row_id;
};

using RscStreamOperation = std::variant<ModuleReference, ReactElement, SymbolRef, ErrorRow, Complete>;

struct StreamOperationError {
  std::string message;
};

// Object form {"type": ..., fields...} or array form [type, fields...].
Result<RscStreamOperation, StreamOperationError> parse_stream_operation(std::string_view text);

// The row text without a terminator, e.g. 1:S"react.suspense"; none for
// Complete.
std::optional<std::string> stream_row_text(const RscStreamOperation& op);

// Diagnostic form for logs: `Symbol { row_id: "1", symbol_ref: "x" }`.
std::string debug_form(const RscStreamOperation& op);

}  // namespace kelp::wire
