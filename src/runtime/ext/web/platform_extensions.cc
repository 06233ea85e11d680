/*
 * Builds the Extension descriptions of areas that consist of JavaScript modules, and offers the
 * module helpers that other builders share. The helpers turn file names into modules with an
 * "ext:" specifier, and the builders collect these under an extension name. Nothing runs here; the
 * functions only return filled-in values.
 */
#include "runtime/ext/web/platform_extensions.h"

#include <string>

#include "runtime/core/binding.h"
#include "runtime/core/embedded_js.h"
#include "runtime/core/op_state.h"

namespace kelp::runtime::ext {

std::vector<ExtensionModule> embedded_modules(std::string_view extension,
                                              std::initializer_list<std::string_view> files) {
  std::vector<ExtensionModule> out;
  for (auto f : files) out.push_back(embedded_module(extension, f));
  return out;
}

ExtensionModule vendor_module(std::string_view extension, std::string_view file, std::string_view bundle) {
  ExtensionModule m;
  m.specifier = "ext:" + std::string(extension) + "/" + std::string(file);
  // When no such bundle is embedded, the module is still returned, with its source left as
  // default-constructed.
  if (auto source = js::find_embedded("vendor/" + std::string(bundle))) m.source = std::string(*source);
  return m;
}

Extension console_extension() { return extension_with_modules("kelp_console", {"console.js", "inspect.js"}); }

Extension url_extension() {
  Extension e = extension_with_modules("kelp_url", {"url.js", "urlpattern.js"});
  // Yields "ext:kelp_url/vendor_url.js" with the source found under "vendor/url.js"; the prefix
  // keeps it apart from the extension's own url.js.
  e.modules.push_back(vendor_module(e.name, "vendor_url.js", "url.js"));
  e.modules.push_back(vendor_module(e.name, "vendor_urlpattern.js", "urlpattern.js"));
  return e;
}

Extension telemetry_extension() { return extension_with_modules("kelp_telemetry", {"telemetry.js"}); }
Extension webgpu_extension() { return extension_with_modules("kelp_webgpu", {"surface.js"}); }
Extension cron_extension() { return extension_with_modules("kelp_cron", {"cron.js"}); }
Extension ffi_extension() { return extension_with_modules("kelp_ffi", {"ffi.js"}); }
Extension napi_extension() { return extension_with_modules("kelp_napi", {}); }
Extension http_extension() { return extension_with_modules("kelp_http", {"serve.js", "http.js", "websocket.js"}); }

Extension init_extension(std::string_view area) {
  Extension e;
  e.name = "init_" + std::string(area);
  e.dependencies = {"kelp"};
  e.modules = {embedded_module(e.name, e.name + ".js")};
  // Has to follow the assignment of modules, because front() needs a non-empty list.
  e.entry_module = e.modules.front().specifier;
  return e;
}

}  // namespace kelp::runtime::ext
