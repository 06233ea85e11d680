// The client-component half of the serializer: registrations, import rows
// and references to them.
#include <utility>

#include "wire/prop_validation.h"
#include "wire/rsc_serializer.h"
#include "wire/tree_rows.h"
#include "util/log.h"

namespace kelp::wire {
namespace {

constexpr std::string_view kTarget = "kelp::rsc::serializer";

// Both views point into the id that was split, so an instance must not outlive that string.
struct ModuleExport {
  std::string_view module_path;
  std::string_view export_name;
};

// The first '#' divides the id: "/src/a.tsx#Counter" gives "/src/a.tsx" and "Counter", and a
// second '#' would stay in the export name.
std::optional<ModuleExport> split_reference(std::string_view id) {
  if (!is_module_reference(id)) return std::nullopt;
  const auto hash = id.find('#');
  return ModuleExport{id.substr(0, hash), id.substr(hash + 1)};
}

}  // namespace

// Registering an id again replaces its record and uses up another client number, but an import row
// already written for it stays as it was.
void RscSerializer::register_client_component(std::string_view id, std::string_view file_path,
                                              std::string_view export_name) {
  const std::uint32_t n = client_counter_++;
  ClientComponentInfo info{std::string(id), std::string(file_path), {{"chunk", "client" + std::to_string(n)}},
                           {std::string(export_name)}};
  client_components_.insert_or_assign(std::string(id), std::move(info));
}

bool RscSerializer::has_client_component(std::string_view id) const {
  return client_components_.find(id) != client_components_.end();
}

// Ids in emitted_modules_ are skipped, so a repeated call writes rows only for components
// registered since.
void RscSerializer::emit_client_import_rows() {
  for (const auto& [id, info] : client_components_) {
    if (!emitted_modules_.contains(id)) write_import_row(id, info);
  }
}

// For row id 5, path "/src/Counter.tsx", chunk "client0" and export "Counter", the row is
// 5:I["/src/Counter.tsx",["client0"],"Counter"].
void RscSerializer::write_import_row(const std::string& id, const ClientComponentInfo& info) {
  const std::uint32_t row_id = next_row_id();
  const auto chunk = info.properties.find("chunk");
  std::string row = std::to_string(row_id);
  row += ":I[";
  json::append_quoted(row, info.module_path);
  row += ",[";
  json::append_quoted(row, chunk != info.properties.end() ? chunk->second : "default");
  row += "],";
  json::append_quoted(row, info.export_names.empty() ? "default" : info.export_names.front());
  row += ']';
  rows_.push_back(std::move(row));
  // Stores "$L5" for row 5, the text serialize_client_element later writes as the element's type.
  emitted_modules_.insert_or_assign(id, "$L" + std::to_string(row_id));
}

// Each "path#export" is registered under its full id, so two modules that
// export the same name never share an import row.
void RscSerializer::register_reference(std::string_view id) {
  const auto parts = split_reference(id);
  if (parts && !has_client_component(id)) register_client_component(id, parts->module_path, parts->export_name);
}

// A reference met outside a payload registers its module and writes its
// import row on the spot; one registered but not emitted stays unresolved.
void RscSerializer::emit_reference_row(std::string_view id) {
  if (emitted_modules_.contains(id)) return;
  const auto parts = split_reference(id);
  if (!parts || has_client_component(id)) return;
  register_client_component(id, parts->module_path, parts->export_name);
  // The lookup cannot miss, since the line before inserted this very id.
  write_import_row(std::string(id), client_components_.find(id)->second);
  log::info(kTarget, "Registered and emitted module import for client component: {} from {}",
            client_component_name(parts->module_path), parts->module_path);
}

// Looks in the emitted modules, not the registered ones, so the import row must be written first;
// otherwise the output is a div carrying the error text.
std::string RscSerializer::serialize_client_element(const ClientElement& element) {
  std::string out;
  out.reserve(128);
  auto emitted = emitted_modules_.find(element.id);
  if (emitted == emitted_modules_.end()) {
    out += R"(["$","div",null,{"data-rsc-error":)";
    json::append_quoted(out, "Client component '" + element.id + "' not registered");
    out += "}]";
    return out;
  }
  out += "[\"$\",";
  json::append_quoted(out, emitted->second);
  out += ",null,";
  // Absent and empty props both become null; others go through validation, which puts null in
  // place of rejected values.
  if (element.props && !element.props->empty()) json::append(out, validate_rsc_props(*element.props));
  else out += "null";
  out += ']';
  return out;
}

}  // namespace kelp::wire
