// Loading the source of a resolved module URL.
#include <algorithm>

#include "runtime/module_loader/builtin_sources.h"
#include "runtime/module_loader/file_urls.h"
#include "runtime/module_loader/module_loader.h"
#include "runtime/module_loader/specifiers.h"
#include "util/file_text.h"
#include "util/text.h"
#include "util/whatwg_url.h"

namespace kelp::runtime {
namespace {

// The text between the first `marker` and its next occurrence or the end.
std::string_view piece_after(std::string_view text, std::string_view marker) {
  // An absent marker gives an empty view. With marker "/m/", "x/m/a/m/b" gives "a", while "x/m/a"
  // has no second marker, so substr runs to the end.
  auto start = text.find(marker);
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start + marker.size());
  return text.substr(0, text.find(marker));
}

std::string without_js(std::string_view name) { return replace_all(std::string(name), ".js", ""); }

// "TypeScript" or "JSX" for names whose code must be transpiled.
std::optional<std::string_view> transpiled_kind(std::string_view name) {
  if (name.ends_with(".ts") || name.ends_with(".tsx")) return "TypeScript";
  if (name.ends_with(".jsx")) return "JSX";
  return std::nullopt;
}

ModuleSource source(std::string_view url, std::string code) { return ModuleSource{std::string(url), std::move(code)}; }

// The transpiler names a module by its URL; a file read from disk by its
// path's "file:" URL (the requested URL may carry a query).
std::string file_module_name(const std::string& path) {
  auto normal = url::normalize(file_url_text(path));
  return normal ? std::move(normal).value() : file_url_text(path);
}

}  // namespace

// A specifier recorded for the name is tried first, then the one derived from the name, so a
// recorded specifier without stored code does not hide the component. The recorded text is copied
// out under the lock, which is released before the store is asked.
std::optional<std::string> HostModuleLoader::exact_component_code(std::string_view name) const {
  std::optional<std::string> specifier;
  {
    std::lock_guard lock(ids_mutex_);
    if (auto it = component_specifiers_.find(name); it != component_specifiers_.end()) specifier = it->second;
  }
  if (specifier)
    if (auto code = get_module_code(*specifier)) return code;
  return get_module_code(component_module_specifier(name));
}

// The branches are tried in order and the first that answers wins. Stored code comes first, so it
// overrides built-ins, disk files and stubs with the same URL. Each success returns the requested
// text as the module's URL, whatever path or key the code was found under.
Result<ModuleSource, LoaderError> HostModuleLoader::load(std::string_view requested,
                                                         std::optional<std::string_view>, bool) {
  auto normal = url::parse(requested);
  // Text that does not parse is matched as it stands, with an empty scheme; the later tests then
  // work on the raw text.
  const std::string s = normal ? normal.value().href() : std::string(requested);
  const std::string_view scheme = normal ? std::string_view(normal.value().scheme) : std::string_view();

  // Code in `code`, transpiled when `name` calls for it.
  const auto serve = [&](std::string_view name, std::string code) -> Result<ModuleSource, LoaderError> {
    // The name decides, not the code: "a.tsx" is transpiled as TypeScript, "a.jsx" as JSX, and
    // other names pass their code through unchanged.
    auto kind = transpiled_kind(name);
    if (!kind) return source(requested, std::move(code));
    auto js = options_.transpile(name, code);
    if (!js)
      return Err(LoaderError{"Error", "Failed to transpile " + std::string(*kind) + " module '" + std::string(name) +
                                          "': " + js.error()});
    return source(requested, std::move(js).value());
  };

  if (auto code = store_.code(s)) return serve(s, std::move(*code));

  if (contains(s, "?v=")) {
    if (auto code = store_.code(std::string_view(s).substr(0, s.find('?')))) return source(requested, std::move(*code));
  }

  std::optional<std::string> builtin;
  if (contains(s, "/node_builtin/")) builtin = without_js(piece_after(s, "/node_builtin/"));
  else if (scheme == "node") {
    const std::string path = normal.value().pathname();
    // "node:fs" has the path "fs", and leading slashes, if present, are skipped. When nothing but
    // slashes is found, find_first_not_of gives npos; min turns it into the size, so the name is
    // empty instead of substr throwing.
    builtin = without_js(std::string_view(path).substr(std::min(path.find_first_not_of('/'), path.size())));
  }
  if (builtin) {
    if (*builtin == "fs") return source(requested, builtin_sources::fs_bridge());
    if (*builtin == "process") return source(requested, builtin_sources::process_bridge());
    if (*builtin == "path") return source(requested, builtin_sources::path_module());
    // Only the three exact names above have their own texts; "node:fs/promises" gives the name
    // "fs/promises" and gets the generic stub.
    return source(requested, builtin_sources::node_builtin_stub(*builtin));
  }

  if (contains(s, "/kelp_internal/")) {
    const std::string name = without_js(piece_after(s, "/kelp_internal/"));
    std::string_view id = name;
    // Only names starting with "load_" get the loader text. The prefix is removed as often as it
    // repeats, so "load_load_a" yields the id "a".
    if (!id.starts_with("load_")) return source(requested, builtin_sources::fallback_module(name));
    while (id.starts_with("load_")) id.remove_prefix(5);
    return source(requested, builtin_sources::loader_stub(id));
  }

  // A file that cannot be read is not an error yet: control falls through, so a "file:" URL under
  // "/node_modules/" or "/kelp_component/" can still be answered below.
  if (s.starts_with("file://") && !contains(s, "/node_builtin/")) {
    if (auto path = file_url_path(s))
      if (auto text = read_utf8_file(*path)) return serve(file_module_name(*path), std::move(*text));
  }

  if (contains(s, "/node_modules/")) {
    const std::string_view rest = piece_after(s, "/node_modules/");
    if (rest == "react" || rest.starts_with("react/")) return source(requested, builtin_sources::react_stub());
    auto slash = rest.find('/');
    // A scoped name contains a slash itself, so its cut is at the second one: "@scope/pkg/sub"
    // gives "@scope/pkg", and "pkg/sub" gives "pkg". Without a further slash, substr takes the
    // whole rest.
    if (rest.starts_with("@") && slash != std::string_view::npos) slash = rest.find('/', slash + 1);
    if (auto entry = resolve_node_package(packages_, package_start(), rest.substr(0, slash)))
      if (auto path = file_url_path(*entry))
        if (auto text = read_utf8_file(*path)) return serve(file_module_name(*path), std::move(*text));
    return source(requested, builtin_sources::package_stub(rest));
  }

  if (contains(s, "/kelp_component/")) {
    const std::string name = without_js(piece_after(s, "/kelp_component/"));
    if (auto code = exact_component_code(name)) return source(requested, std::move(*code));
    // Names containing "functions" share the component called "functions". If that has no code
    // either, the load fails instead of returning a component stub.
    if (contains(name, "functions")) {
      if (auto code = exact_component_code("functions")) return source(requested, std::move(*code));
      return Err(LoaderError{"Error", "Module not found"});
    }
    return source(requested, builtin_sources::component_stub(name));
  }

  return Err(LoaderError{"Error", "Module not found"});
}

}  // namespace kelp::runtime
