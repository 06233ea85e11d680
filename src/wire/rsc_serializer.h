// Writes the RSC payload of a single render: one import row per registered
// client component, then the root row holding the whole tree.
//
//   0:I["/src/Counter.tsx",["client1"],"default"]
//   1:["$","div",null,{"children":["$","$L0",null,{}]}]
//
// Rows are joined by "\n" with none after the last. Row ids rise across all
// payloads of the server and are never reused. Not thread-safe: the renderer
// keeps the one serializer behind its own mutex.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/client_component.h"
#include "wire/rsc_tree.h"
#include "wire/tree_rows.h"
#include "util/json.h"
#include "util/result.h"

namespace kelp::wire {

class RscSerializer {
 public:
  // Parses `tree` and writes its payload. A tree that does not parse gives
  // "Failed to parse RSC tree from JSON: <reason>" and changes nothing.
  Result<std::string, std::string> serialize_rsc_tree(const json::Value& tree);

  // serialize_rsc_tree in three steps, for callers that share one serializer
  // between threads: only start_tree_payload reads or changes it, so only
  // that step needs the caller's lock.
  struct TreePayloadStart {
    std::string import_rows;  // joined, no line feed after the last
    std::uint32_t root_row = 0;
    EmittedModules emitted;
  };
  static Result<TreeReferenceIds, std::string> check_tree(const json::Value& tree);
  TreePayloadStart start_tree_payload(const TreeReferenceIds& references);
  // `generate_keys`: element keys of 0 are made here (see append_rsc_tree).
  static std::string finish_tree_payload(TreePayloadStart start, const json::Value& tree, bool generate_keys = false);
  // The same for a tree checked in an indexed text.
  static std::string finish_tree_payload(TreePayloadStart start, const json::Tape& tape, std::uint32_t tree,
                                         bool generate_keys = false);

  std::string serialize_rsc_rows(const RscTreeNode& root);
  // Payload whose root is the registered client component itself.
  std::string serialize_client_reference_rows(const ClientElement& element);
  // JSON text of one node; references resolve against the current payload.
  std::string serialize_rsc_element(const RscTreeNode& node);

  // Registering an id again replaces its record with a new chunk.
  void register_client_component(std::string_view id, std::string_view file_path, std::string_view export_name);
  bool has_client_component(std::string_view id) const;
  // Root text of a client-reference payload; its props are validated first.
  std::string serialize_client_element(const ClientElement& element);

  const std::vector<std::string>& rows() const { return rows_; }
  const EmittedModules& emitted_modules() const { return emitted_modules_; }
  const std::map<std::string, ClientComponentInfo, std::less<>>& client_components() const {
    return client_components_;
  }
  std::uint32_t row_counter() const { return row_counter_; }

 private:
  void start_payload();
  std::string finish_payload(std::string root_text);
  void emit_client_import_rows();
  void write_import_row(const std::string& id, const ClientComponentInfo& info);
  std::string write_tree_payload(const json::Value& tree, const TreeReferenceIds& references);
  void register_reference(std::string_view id);
  void emit_reference_row(std::string_view id);
  static std::string payload_head(TreePayloadStart& start);
  std::uint32_t next_row_id() { return row_counter_++; }

  std::vector<std::string> rows_;
  std::map<std::string, ClientComponentInfo, std::less<>> client_components_;
  EmittedModules emitted_modules_;  // id -> "$L<row>"
  std::uint32_t client_counter_ = 1;
  std::uint32_t row_counter_ = 0;  // wraps at 2^32
};

}  // namespace kelp::wire
