#include "runtime/ext/renderer_layer/renderer_layer_extensions.h"

#include <string>

namespace kelp::runtime::ext {
namespace {

Extension layer_extension(const std::string& name, std::vector<std::string> dependencies,
                          std::vector<std::string> files, std::string entry_source) {
  Extension ext;
  ext.name = name;
  ext.dependencies = std::move(dependencies);
  const std::string entry = "ext:" + name + "/" + name + ".js";
  ext.modules.push_back({entry, std::move(entry_source)});
  for (const auto& file : files) ext.modules.push_back({"ext:" + name + "/" + file, std::string()});
  ext.entry_module = entry;
  return ext;
}

}  // namespace

std::vector<Extension> renderer_layer_extensions() {
  std::vector<Extension> list;
  list.push_back(layer_extension("init_promise_manager", {"kelp"}, {}, ""));
  list.push_back(layer_extension(
      "init_rsc_modules", {"kelp", "init_promise_manager"}, {},
      "if (!globalThis.RscModuleManager) {\n"
      "  Object.defineProperty(globalThis, \"RscModuleManager\", {\n"
      "    value: { modules: new Map() },\n"
      "    writable: true,\n"
      "    configurable: true,\n"
      "    enumerable: false,\n"
      "  });\n"
      "}\n"));
  list.push_back(layer_extension("init_server_functions", {"kelp", "init_promise_manager", "init_rsc_modules"}, {}, ""));
  list.push_back(layer_extension("init_react", {"kelp"}, {}, ""));
  list.push_back(
      layer_extension("init_rsc_renderer", {"kelp", "init_react", "init_rsc_modules"},
                      {"render_to_html.js", "rsc_traversal.js", "client_registry.js"}, ""));
  return list;
}

}  // namespace kelp::runtime::ext
