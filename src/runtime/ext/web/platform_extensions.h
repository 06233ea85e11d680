// The platform layer's extensions that are ES modules only, one per area,
// and the helpers every area's builder uses for its modules. Areas with ops
// build their extension beside their ops.
#pragma once

#include <initializer_list>
#include <string_view>

#include "runtime/core/extension.h"
#include "runtime/ext/options/extension_options.h"

namespace kelp::runtime::ext {

// Modules "ext:<extension>/<file>" from js/<extension>/<file>.
std::vector<ExtensionModule> embedded_modules(std::string_view extension, std::initializer_list<std::string_view> files);
// A bundled library (js/vendor/<name>.entry.js) as "ext:<extension>/<file>".
ExtensionModule vendor_module(std::string_view extension, std::string_view file, std::string_view bundle);

Extension console_extension();
Extension url_extension();
Extension telemetry_extension();
Extension webgpu_extension();
Extension cron_extension();
Extension ffi_extension();
Extension napi_extension();
Extension http_extension();

// The area module "init_<area>": depends on "kelp", one module
// "ext:init_<area>/init_<area>.js" which is also its entry. init_web has its
// own builder (web_options.h).
Extension init_extension(std::string_view area);

}  // namespace kelp::runtime::ext
