// Resolving an import specifier against its referrer.
#include <array>
#include <filesystem>

#include "runtime/module_loader/file_urls.h"
#include "runtime/module_loader/module_loader.h"
#include "runtime/module_loader/package_resolution.h"
#include "runtime/module_loader/specifiers.h"
#include "util/log.h"
#include "util/text.h"
#include "util/whatwg_url.h"

namespace kelp::runtime {
namespace {

namespace fs = std::filesystem;

// Component ids that name other ids end here, so a cycle cannot recurse on.
constexpr int kMaxRedirects = 8;

constexpr std::array<std::string_view, 22> kNodeBuiltins = {
    "fs",     "os",     "url",    "net",    "dns",     "path",    "util",     "http",
    "zlib",   "https",  "buffer", "events", "stream",  "crypto",  "assert",   "timers",
    "console", "process", "readline", "querystring", "_http_common", "child_process"};

// Tried in this order for "../functions": the first id that component_specifiers_ holds wins, so
// moving an entry changes which module is served.
constexpr std::array<std::string_view, 6> kServerFunctionIds = {
    "functions", "index", "serverFunctions", "server_functions", "kelp_internal:///functions.js", "functions.js"};

LoaderError not_found() { return LoaderError{"Error", "Module not found"}; }

// Results of resolving are put through url::normalize, here or in package_relative, so that a
// module's URL has one spelling.
Result<std::string, LoaderError> parse(std::string_view text) {
  auto normal = url::normalize(text);
  if (!normal) return Err(LoaderError{"Error", "Invalid URL: " + normal.error()});
  return std::move(normal).value();
}

constexpr std::string_view kLoaderLog = "kelp::runtime::module_loader";

// What an index file or a package's "main" may end in, in the order tried.
constexpr std::array<std::string_view, 5> kModuleExtensions = {".ts", ".tsx", ".js", ".jsx", ".mjs"};

// Records the path before testing it, so `tried` lists the candidates in the order they were
// looked at. With the error_code overload, a path that cannot be examined counts as no file
// instead of throwing.
bool is_file(const fs::path& path, std::vector<std::string>& tried) {
  tried.push_back(path.string());
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The module file a directory stands for: its index file, else the file
// its package.json names as "main" (that name with an extension, or its
// own index file).
std::optional<fs::path> directory_entry(const fs::path& dir, std::vector<std::string>& tried) {
  for (auto ext : kModuleExtensions)
    if (const fs::path index = dir / ("index" + std::string(ext)); is_file(index, tried)) return index;
  auto manifest = read_package_json(dir);
  if (!manifest || !manifest->main) return std::nullopt;
  const fs::path main = (dir / *manifest->main).lexically_normal();
  if (is_file(main, tried)) return main;
  // The extension is appended, not swapped: a "main" of "lib/app.min" is tried as
  // "lib/app.min.ts", then ".tsx" and so on. Each round copies `main` afresh, or the extensions
  // would pile up.
  for (auto ext : kModuleExtensions)
    if (fs::path file = main; is_file(file += std::string(ext), tried)) return file;
  for (auto ext : kModuleExtensions)
    if (const fs::path index = main / ("index" + std::string(ext)); is_file(index, tried)) return index;
  return std::nullopt;
}

// A "file:" URL naming a directory on disk resolves to the directory's entry
// file, so that the entry's own relative imports start from where it lies.
Result<std::string, LoaderError> into_directory(Result<std::string, LoaderError> resolved, std::string_view specifier,
                                                std::string_view referrer) {
  // Errors and URLs of other schemes pass through unchanged, so callers can hand over a parse()
  // result without testing it first.
  if (!resolved || !resolved.value().starts_with("file:")) return resolved;
  auto path = file_url_path(resolved.value());
  std::error_code ec;
  // A path that is a file, or that does not exist, also keeps its URL; a missing file is not
  // reported here.
  if (!path || !fs::is_directory(*path, ec)) return resolved;
  std::vector<std::string> tried;
  if (auto entry = directory_entry(*path, tried)) return parse(file_url_text(entry->string()));
  std::string paths;
  for (const auto& p : tried) paths += (paths.empty() ? "" : ", ") + p;
  log::warn(kLoaderLog, "Module not found: directory import '{}' from '{}' has no entry file (tried: {})", specifier,
            referrer, paths);
  return Err(not_found());
}

// "/app/a.ts" gives "/app"; "/a.ts" and "a.ts" both give an empty text.
std::string_view before_last_slash(std::string_view text) {
  auto slash = text.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
}

// "./x" or "../x" joined to a directory as a "file://" text.
std::string join_relative(std::string_view directory, std::string_view specifier) {
  if (specifier.starts_with("./")) return "file://" + std::string(directory) + "/" + std::string(specifier.substr(2));
  return "file://" + std::string(before_last_slash(directory)) + "/" + std::string(specifier.substr(3));
}

std::string_view without_file_scheme(std::string_view referrer) {
  if (referrer.size() >= 7 && referrer.starts_with("file://")) referrer.remove_prefix(7);
  return referrer;
}

// An import inside a package's own files, found on disk.
std::optional<std::string> package_relative(std::string_view specifier, std::string_view referrer) {
  // The referrer needs a further "/" after "node_modules/", that is, a file inside a package
  // directory: ".../node_modules/pkg/a.js" qualifies, ".../node_modules/a.js" does not.
  auto marker = referrer.find("node_modules/");
  if (marker == std::string_view::npos ||
      referrer.find('/', marker + std::string_view("node_modules/").size()) == std::string_view::npos)
    return std::nullopt;
  auto path = file_url_path(referrer);
  if (!path) return std::nullopt;
  std::error_code ec;
  const fs::path joined = fs::path(*path).parent_path() / fs::path(std::string(specifier));
  // canonical() follows symlinks, so a linked package resolves to its real location, and it fails
  // when the target does not exist. That failure answers none rather than an error, and the caller
  // goes on with the textual join.
  const fs::path canonical = fs::canonical(joined, ec);
  if (ec) return std::nullopt;
  auto parsed = url::normalize(file_url_text(canonical.string()));
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

}  // namespace

// Bare package names are searched from here, not from the referrer's directory. A configured
// package_root wins, then the working directory, then "." if that cannot be read.
fs::path HostModuleLoader::package_start() const {
  if (!options_.package_root.empty()) return options_.package_root;
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

Result<std::string, LoaderError> HostModuleLoader::resolve(std::string_view specifier, std::string_view referrer,
                                                           ResolutionKind kind) {
  return resolve_at(specifier, referrer, kind, 0);
}

// The order of the tests is the precedence: file URLs and relative paths come first, then "node:"
// names, component ids, other URLs, react and installed packages. A component id therefore shadows
// a package of the same name.
Result<std::string, LoaderError> HostModuleLoader::resolve_at(std::string_view specifier, std::string_view referrer,
                                                              ResolutionKind kind, int depth) {
  // resolve() starts at depth 0, so eight redirects are followed and a ninth ends as "Module not
  // found".
  if (depth > kMaxRedirects) return Err(not_found());
  const auto again = [&](std::string_view next) { return resolve_at(next, referrer, kind, depth + 1); };
  const bool relative = specifier.starts_with("./") || specifier.starts_with("../");

  // Only dynamic imports look on disk first; when nothing is found there, they take the same
  // textual route as static ones.
  if (kind == ResolutionKind::DynamicImport && relative)
    if (auto found = package_relative(specifier, referrer)) return into_directory(*found, specifier, referrer);

  if (specifier.starts_with("file://")) return into_directory(parse(specifier), specifier, referrer);

  if (relative) {
    const auto cached = packages_.first_contained_in(referrer);
    if (contains(referrer, "node_modules") || cached) {
      const std::string_view path = without_file_scheme(referrer);
      std::optional<std::string> directory;
      // Runs ahead of the "../functions" case below, so a package under node_modules that imports
      // its own "../functions" gets its neighbouring file and not the server functions.
      if (contains(path, "node_modules") && contains(path, "/")) {
        directory = std::string(before_last_slash(path));
      } else if (auto value = packages_.first_contained_in(path)) {
        const std::string_view v = without_file_scheme(*value);
        directory = std::string(contains(v, "/") ? before_last_slash(v) : v);
      }
      if (directory) return into_directory(parse(join_relative(*directory, specifier)), specifier, referrer);
    }
    // Answered from the registered ids alone: with none registered the import fails, and no file
    // of that name is tried. The lock covers the lookups and the use of the entry found.
    if (specifier == "../functions") {
      std::lock_guard lock(ids_mutex_);
      for (auto id : kServerFunctionIds)
        if (auto it = component_specifiers_.find(id); it != component_specifiers_.end()) return parse(it->second);
      return Err(not_found());
    }
    return into_directory(parse(join_relative(before_last_slash(without_file_scheme(referrer)), specifier)), specifier,
                          referrer);
  }

  if (specifier.starts_with("node:")) {
    const std::string name = replace_all(std::string(specifier), "node:", "");
    for (auto builtin : kNodeBuiltins)
      if (name == builtin) return parse("file:///node_builtin/" + name + ".js");
    return parse(specifier);
  }

  // The mapped specifier starts again from the top with the same referrer, so it may be a file
  // URL, a package name or another component id.
  if (auto component = component_specifier(specifier)) return again(*component);

  if (contains(specifier, "://")) return parse(specifier);
  if (!specifier.empty() && specifier.starts_with("/")) return parse(specifier);
  // Subpaths share the one file, so "react/jsx-runtime" also becomes kReactSpecifier. "react-dom"
  // matches neither test and is looked up as a package.
  if (specifier == "react" || specifier.starts_with("react/")) return again(kReactSpecifier);
  if (auto entry = resolve_node_package(packages_, package_start(), specifier)) return again(*entry);
  return parse(specifier);
}

}  // namespace kelp::runtime
