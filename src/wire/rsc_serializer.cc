/*
 * Builds payload text from an element tree, a node tree or one client component. A tree is first
 * checked for the client references it names; they are registered, their import rows written, and
 * only then is the root row's id taken. From there one path joins the member rows in
 * finish_payload, while finish_tree_payload works on a TreePayloadStart and touches no member.
 */
#include "wire/rsc_serializer.h"

#include <utility>

#include <boost/json/monotonic_resource.hpp>

#include "wire/parse_rsc_tree.h"

namespace kelp::wire {

Result<std::string, std::string> RscSerializer::serialize_rsc_tree(const json::Value& tree) {
  auto references = check_tree(tree);
  if (!references) return Err(std::move(references).error());
  return write_tree_payload(tree, *references);
}

// start_tree_payload leaves the import rows in rows_, so finish_payload has only the root row to
// add.
std::string RscSerializer::write_tree_payload(const json::Value& tree, const TreeReferenceIds& references) {
  const TreePayloadStart start = start_tree_payload(references);
  std::string row = std::to_string(start.root_row);
  row += ':';
  append_rsc_tree(row, tree, start.emitted);
  return finish_payload(std::move(row));
}

Result<TreeReferenceIds, std::string> RscSerializer::check_tree(const json::Value& tree) {
  auto references = check_rsc_tree(tree);
  if (!references) return Err("Failed to parse RSC tree from JSON: " + references.error());
  return references;
}

// The order matters: clearing comes first, references must be registered before the import rows
// are emitted, and the root id is taken last so that it follows theirs.
RscSerializer::TreePayloadStart RscSerializer::start_tree_payload(const TreeReferenceIds& references) {
  start_payload();
  for (std::string_view id : references) register_reference(id);
  emit_client_import_rows();
  TreePayloadStart start;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (i) start.import_rows += '\n';
    start.import_rows += rows_[i];
  }
  start.root_row = next_row_id();
  // A copy, because the next start_payload clears the member while this tree may still be being
  // written.
  start.emitted = emitted_modules_;
  return start;
}

// Uses up start.import_rows but leaves start.emitted for the tree writer. With one import row and
// root row 1 the head is that row, a line feed and "1:"; without imports it is just "1:".
std::string RscSerializer::payload_head(TreePayloadStart& start) {
  std::string payload = std::move(start.import_rows);
  if (!payload.empty()) payload += '\n';
  payload += std::to_string(start.root_row);
  payload += ':';
  return payload;
}

std::string RscSerializer::finish_tree_payload(TreePayloadStart start, const json::Value& tree, bool generate_keys) {
  std::string payload = payload_head(start);
  append_rsc_tree(payload, tree, start.emitted, generate_keys);
  return payload;
}

std::string RscSerializer::finish_tree_payload(TreePayloadStart start, const json::Tape& tape, std::uint32_t tree,
                                               bool generate_keys) {
  std::string payload = payload_head(start);
  // A made key is about thirty characters longer than its 0.
  payload.reserve(payload.size() + tape[tree].size * (generate_keys ? 3 : 1) + 64);
  append_rsc_tree(payload, tape, tree, start.emitted, generate_keys);
  return payload;
}

// Nodes are written as the value they stand for, by the one tree writer.
// Trees read by parse_rsc_tree always pass the check.
std::string RscSerializer::serialize_rsc_rows(const RscTreeNode& root) {
  // Declared before the tree that allocates from it, so it is destroyed after it.
  boost::json::monotonic_resource arena;
  const json::Value tree = rsc_tree_value(root, &arena);
  auto references = check_rsc_tree(tree);
  return write_tree_payload(tree, references ? *references : TreeReferenceIds{});
}

std::string RscSerializer::serialize_client_reference_rows(const ClientElement& element) {
  start_payload();
  emit_client_import_rows();
  std::string row = std::to_string(next_row_id());
  row += ':';
  row += serialize_client_element(element);
  return finish_payload(std::move(row));
}

// Does not call start_payload, so rows_ and emitted_modules_ carry over from the current payload.
std::string RscSerializer::serialize_rsc_element(const RscTreeNode& node) {
  const json::Value tree = rsc_tree_value(node);
  if (auto references = check_rsc_tree(tree))
    for (std::string_view id : *references) emit_reference_row(id);
  std::string out;
  out.reserve(128);
  append_rsc_tree(out, tree, emitted_modules_);
  return out;
}

// The row counter and the registered components are kept, which is why ids go on rising from
// payload to payload.
void RscSerializer::start_payload() {
  rows_.clear();
  emitted_modules_.clear();
}

std::string RscSerializer::finish_payload(std::string root_row) {
  rows_.push_back(std::move(root_row));
  // One separator fewer than there are rows; the push above rules out an underflow. Rows of 30 and
  // 12 characters reserve 1 + 42 = 43.
  std::size_t size = rows_.size() - 1;
  for (const auto& r : rows_) size += r.size();
  std::string payload;
  payload.reserve(size);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (i) payload += '\n';
    payload += rows_[i];
  }
  return payload;
}

}  // namespace kelp::wire
