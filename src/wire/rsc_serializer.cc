#include "wire/rsc_serializer.h"

#include <utility>

#include "wire/parse_rsc_tree.h"

namespace kelp::wire {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A promise still pending when the tree left JavaScript arrives as {}.
bool is_pending_placeholder(const RscTreeNode& node) {
  const auto* raw = std::get_if<RscTreeNode::Raw>(&node.node);
  return raw && raw->value.is_object() && raw->value.get_object().empty();
}

// A boundary whose children were resolved before the tree was handed over is
// written as that content; only one still waiting shows its fallback.
bool has_resolved_content(const std::optional<std::vector<RscTreeNode>>& children) {
  if (!children || children->empty()) return false;
  bool any_content = false;
  for (const RscTreeNode& child : *children) {
    if (is_pending_placeholder(child)) return false;
    if (!std::holds_alternative<RscTreeNode::Null>(child.node)) any_content = true;
  }
  return any_content;
}

}  // namespace

Result<std::string, std::string> RscSerializer::serialize_rsc_tree(const json::Value& tree) {
  auto references = check_tree(tree);
  if (!references) return Err(std::move(references).error());
  const TreePayloadStart start = start_tree_payload(*references);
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
  start.emitted = emitted_modules_;
  return start;
}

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

std::string RscSerializer::serialize_rsc_rows(const RscTreeNode& root) {
  start_payload();
  register_tree_client_references(root);
  emit_client_import_rows();
  std::string row = std::to_string(next_row_id());
  row += ':';
  append_node(row, root);
  return finish_payload(std::move(row));
}

std::string RscSerializer::serialize_client_reference_rows(const ClientElement& element) {
  start_payload();
  emit_client_import_rows();
  std::string row = std::to_string(next_row_id());
  row += ':';
  row += serialize_client_element(element);
  return finish_payload(std::move(row));
}

std::string RscSerializer::serialize_rsc_element(const RscTreeNode& node) {
  std::string out;
  out.reserve(128);
  append_node(out, node);
  return out;
}

void RscSerializer::start_payload() {
  rows_.clear();
  emitted_modules_.clear();
}

std::string RscSerializer::finish_payload(std::string root_row) {
  rows_.push_back(std::move(root_row));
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

void RscSerializer::append_node(std::string& out, const RscTreeNode& node) {
  std::visit(Overloaded{
                 [&](const RscTreeNode::Null&) { out += "null"; },
                 [&](const RscTreeNode::Text& t) { json::append_quoted(out, t.text); },
                 [&](const RscTreeNode::Raw& r) { json::append(out, r.value); },
                 [&](const RscTreeNode::List& l) {
                   out += '[';
                   for (std::size_t i = 0; i < l.items.size(); ++i) {
                     if (i) out += ',';
                     append_node(out, l.items[i]);
                   }
                   out += ']';
                 },
                 [&](const RscTreeNode::ClientReference& r) { serialize_client_reference(out, r); },
                 [&](const RscTreeNode::Element& e) { append_element(out, e); },
             },
             node.node);
}

void RscSerializer::append_children(std::string& out, const std::vector<RscTreeNode>& children) {
  if (children.size() == 1) {
    append_node(out, children.front());
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i) out += ',';
    append_node(out, children[i]);
  }
  out += ']';
}

void RscSerializer::append_element(std::string& out, const RscTreeNode::Element& element) {
  if (element.type == "react.suspense") {
    if (has_resolved_content(element.children)) {
      append_children(out, *element.children);
      return;
    }
    const json::Value* fallback = element.props ? element.props->if_contains("fallback") : nullptr;
    if (fallback) json::append(out, *fallback);
    else out += "null";
    return;
  }

  const bool set_children = element.children && !element.children->empty();
  bool children_written = false;
  out += "[\"$\",";
  json::append_quoted(out, element.type);
  out += ',';
  append_element_key(out, element.key);
  out += ",{";
  bool first = true;
  if (element.props) {
    for (const auto& prop : *element.props) {
      if (!first) out += ',';
      first = false;
      json::append_quoted(out, prop.key());
      out += ':';
      // Children replace a "children" prop in its place.
      if (set_children && prop.key() == "children") {
        append_children(out, *element.children);
        children_written = true;
      } else {
        json::append(out, prop.value());
      }
    }
  }
  if (set_children && !children_written) {
    if (!first) out += ',';
    out += "\"children\":";
    append_children(out, *element.children);
  }
  out += "}]";
}

}  // namespace kelp::wire
