/*
 * Builds the extension records of the renderer layer through one helper, which attaches the
 * embedded JavaScript files and chooses the entry module. The list places each extension after
 * those of its dependencies that are built here; "kelp" is expected from elsewhere.
 */
#include "runtime/ext/renderer_layer/renderer_layer_extensions.h"

#include <string>

namespace kelp::runtime::ext {
namespace {

// The entry module is "<name>.js"; `more` are further modules it imports.
Extension layer_extension(const std::string& name, std::vector<std::string> dependencies,
                          std::initializer_list<const char*> more = {}) {
  Extension ext;
  ext.name = name;
  ext.dependencies = std::move(dependencies);
  ext.modules.push_back(embedded_module(name, name + ".js"));
  for (const char* file : more) ext.modules.push_back(embedded_module(name, file));
  // The entry file was pushed first, so front() is its record: "init_react" enters through
  // "init_react.js". Pushing one of the further files ahead of it would change the entry module.
  ext.entry_module = ext.modules.front().specifier;
  return ext;
}

}  // namespace

std::vector<Extension> renderer_layer_extensions() {
  std::vector<Extension> list;
  list.push_back(layer_extension("init_promise_manager", {"kelp"}, {"intrinsics.js"}));
  list.push_back(layer_extension("init_rsc_modules", {"kelp", "init_promise_manager"}));
  list.push_back(layer_extension("init_server_functions", {"kelp", "init_promise_manager", "init_rsc_modules"}));
  list.push_back(layer_extension("init_react", {"kelp"}));
  list.push_back(layer_extension("init_rsc_renderer", {"kelp", "init_react", "init_rsc_modules"},
                                 {"render_to_html.js", "rsc_traversal.js", "client_registry.js"}));
  return list;
}

}  // namespace kelp::runtime::ext
