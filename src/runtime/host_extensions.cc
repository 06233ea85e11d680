/*
 * Builds the ordered extension list: the base extension first, then the renderer layer's records,
 * each made by one helper that derives module specifiers from the extension name.
 */
#include "runtime/host_extensions.h"

#include <string>

#include "runtime/ext/kelp/kelp_extension.h"

namespace kelp::runtime {
namespace {

Extension layer_extension(const std::string& name, std::vector<std::string> files, std::string entry_source) {
  Extension ext;
  ext.name = name;
  // For example, `init_react` gets the entry `ext:init_react/init_react.js`, and a file `a.js`
  // would become `ext:init_react/a.js`.
  const std::string entry = "ext:" + name + "/" + name + ".js";
  ext.modules.push_back({entry, std::move(entry_source)});
  for (const auto& file : files) ext.modules.push_back({"ext:" + name + "/" + file, std::string()});
  ext.entry_module = entry;
  return ext;
}

}  // namespace

std::vector<Extension> renderer_layer_extensions() {
  std::vector<Extension> list;
  list.push_back(layer_extension("init_promise_manager", {}, ""));
  // The guard keeps a manager that already exists, with the modules in its map; being
  // non-enumerable, the property stays out of key listings of the global object.
  list.push_back(layer_extension(
      "init_rsc_modules", {},
      "if (!globalThis.RscModuleManager) {\n"
      "  Object.defineProperty(globalThis, \"RscModuleManager\", {\n"
      "    value: { modules: new Map() },\n"
      "    writable: true,\n"
      "    configurable: true,\n"
      "    enumerable: false,\n"
      "  });\n"
      "}\n"));
  list.push_back(layer_extension("init_server_functions", {}, ""));
  list.push_back(layer_extension("init_react", {}, ""));
  list.push_back(
      layer_extension("init_rsc_renderer", {"render_to_html.js", "rsc_traversal.js", "client_registry.js"}, ""));
  return list;
}

std::vector<Extension> default_host_extensions() {
  std::vector<Extension> list;
  list.push_back(kelp_extension());
  for (auto& ext : renderer_layer_extensions()) list.push_back(std::move(ext));
  return list;
}

}  // namespace kelp::runtime
