/*
 * Turns a package specifier into the "file:" URL of something on disk. A plain package name goes
 * through the cache, the directory search, package.json and finally the index files; a name with a
 * subpath is looked up in "exports" alone and is not cached. Failures are not reported as errors:
 * a missing file, unreadable directory or malformed package.json just moves the search to its next
 * candidate or ends in nullopt.
 */
#include "runtime/module_loader/package_resolution.h"

#include <array>
#include <fstream>
#include <sstream>

#include "runtime/module_loader/file_urls.h"

namespace kelp::runtime {
namespace fs = std::filesystem;

namespace {

bool path_exists(const fs::path& p) {
  std::error_code ec;
  // The error_code overload does not throw on file-system errors; a path that cannot be examined
  // counts as absent.
  return fs::exists(p, ec);
}

std::string answer(const fs::path& p) { return file_url_text(p.string()); }

}  // namespace

std::optional<PackageJson> read_package_json(const fs::path& dir) {
  std::ifstream in(dir / "package.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  // Malformed JSON gives nullopt, like a missing file. Valid JSON that is not an object gives an
  // empty PackageJson instead, and fields of the wrong type are skipped; "exports" is kept
  // whatever its type, so its users must check.
  if (!parsed) return std::nullopt;
  PackageJson out;
  if (const auto* object = parsed.value().if_object()) {
    if (auto it = object->find("module"); it != object->end() && it->value().is_string())
      out.module = std::string(it->value().get_string());
    if (auto it = object->find("main"); it != object->end() && it->value().is_string())
      out.main = std::string(it->value().get_string());
    if (auto it = object->find("exports"); it != object->end()) out.exports = it->value();
  }
  return out;
}

namespace {

// `dir` joined with `target` after every leading "./" is removed.
fs::path under(const fs::path& dir, std::string_view target) {
  while (target.starts_with("./")) target.remove_prefix(2);
  return dir / fs::path(std::string(target));
}

// Tries "exports" first, as a string or through its "." key, and then "module". A named file that
// does not exist does not end the search, so a stale "exports" entry can still fall back to
// "module".
std::optional<fs::path> first_existing_entry(const fs::path& dir, const PackageJson& pkg) {
  if (pkg.exports && pkg.exports->is_string()) {
    if (auto p = under(dir, pkg.exports->get_string()); path_exists(p)) return p;
  } else if (pkg.exports && pkg.exports->is_object()) {
    if (auto dot = pkg.exports->get_object().find("."); dot != pkg.exports->get_object().end()) {
      const json::Value& value = dot->value();
      if (value.is_string()) {
        if (auto p = under(dir, value.get_string()); path_exists(p)) return p;
      } else if (value.is_object()) {
        // The order is this list's, not that of package.json. One nested level is followed:
        // {"import": {"default": "./a.mjs"}} gives a.mjs in the package directory, if it exists.
        for (std::string_view key : {"import", "module", "default"}) {
          auto it = value.get_object().find(key);
          if (it == value.get_object().end()) continue;
          if (it->value().is_string()) {
            if (auto p = under(dir, it->value().get_string()); path_exists(p)) return p;
          } else if (it->value().is_object()) {
            for (std::string_view inner : {"default", "module", "main"}) {
              auto in = it->value().get_object().find(inner);
              if (in == it->value().get_object().end() || !in->value().is_string()) continue;
              if (auto p = under(dir, in->value().get_string()); path_exists(p)) return p;
            }
          }
        }
      }
    }
  }
  if (pkg.module) {
    if (auto p = dir / fs::path(*pkg.module); path_exists(p)) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> first_index(const fs::path& dir) {
  // The order decides when a package has several index files: index.mjs wins over index.ts, and
  // that over index.js.
  for (const char* index : {"index.mjs", "index.ts", "index.js"})
    if (path_exists(dir / index)) return dir / index;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> PackageCache::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void PackageCache::insert(std::string_view name, std::string url) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::string(name), std::move(url));
}

std::optional<std::string> PackageCache::first_contained_in(std::string_view text) const {
  std::lock_guard lock(mutex_);
  for (const auto& [name, url] : entries_)
    if (text.find(url) != std::string_view::npos) return url;
  return std::nullopt;
}

// Checks node_modules in the start directory, then walks up through its parents. At each level the
// plain node_modules entry is preferred to the .pnpm store beside it.
std::optional<fs::path> find_package_dir(const fs::path& start, std::string_view name) {
  const fs::path relative = fs::path("node_modules") / fs::path(std::string(name));
  if (path_exists(start / relative)) return start / relative;
  std::string pnpm_name(name);
  if (name.starts_with("@") && name.find('/') != std::string_view::npos)
    for (char& c : pnpm_name)
      if (c == '/') c = '+';
  pnpm_name += '@';
  for (fs::path dir = start;; dir = dir.parent_path()) {
    if (path_exists(dir / relative)) return dir / relative;
    std::error_code ec;
    // A missing .pnpm directory sets ec and the loop is skipped. Directory order is unspecified,
    // so with several versions installed the first one listed that holds the package is taken.
    for (fs::directory_iterator it(dir / "node_modules" / ".pnpm", ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().filename().string().starts_with(pnpm_name)) continue;
      if (auto candidate = it->path() / relative; path_exists(candidate)) return candidate;
    }
    // The root is its own parent, and a relative path runs out of parents; without both tests the
    // walk would not end.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
  }
}

// Follows nested condition objects to any depth. A branch whose file is missing gives nullopt, and
// the caller's loop goes on to its next key; arrays, null and other types give nullopt as well.
std::optional<std::string> resolve_export_target(const json::Value& target, const fs::path& dir) {
  if (target.is_string()) {
    if (auto p = under(dir, target.get_string()); path_exists(p)) return answer(p);
    return std::nullopt;
  }
  if (!target.is_object()) return std::nullopt;
  for (std::string_view key : {"import", "module", "default"})
    if (auto it = target.get_object().find(key); it != target.get_object().end())
      if (auto found = resolve_export_target(it->value(), dir)) return found;
  return std::nullopt;
}

std::optional<std::string> resolve_package_subpath(const fs::path& start, std::string_view name,
                                                   std::string_view subpath) {
  auto dir = find_package_dir(start, name);
  if (!dir) return std::nullopt;
  auto pkg = read_package_json(*dir);
  if (!pkg || !pkg->exports || !pkg->exports->is_object()) return std::nullopt;
  // The subpath must keep its leading slash, as resolve_node_package passes it; an empty one would
  // make substr throw.
  const std::string rest(subpath.substr(1));
  // Covers the spellings a key may have: "/sub" is tried as "/sub", "./sub" and "sub". Keys are
  // compared whole.
  const std::array<std::string, 4> keys = {std::string(subpath), "." + std::string(subpath), rest, "./" + rest};
  for (const auto& key : keys)
    if (auto it = pkg->exports->get_object().find(key); it != pkg->exports->get_object().end())
      if (auto found = resolve_export_target(it->value(), *dir)) return found;
  return std::nullopt;
}

std::optional<std::string> resolve_node_package(PackageCache& cache, const fs::path& start,
                                                std::string_view specifier) {
  if (auto slash = specifier.find('/'); slash != std::string_view::npos) {
    // The first slash of a scoped name belongs to the name. "@scope/pkg" has no second slash and
    // continues below as a whole package, while "@scope/pkg/sub" splits into "@scope/pkg" and
    // "/sub".
    if (specifier.starts_with("@")) slash = specifier.find('/', slash + 1);
    if (slash != std::string_view::npos)
      return resolve_package_subpath(start, specifier.substr(0, slash), specifier.substr(slash));
  }
  // A cached URL is returned without looking at the disk again. The key is the name alone, so one
  // cache should serve one start directory.
  if (auto cached = cache.find(specifier)) return cached;
  auto dir = find_package_dir(start, specifier);
  if (!dir) return std::nullopt;
  std::optional<fs::path> entry;
  if (auto pkg = read_package_json(*dir)) entry = first_existing_entry(*dir, *pkg);
  if (!entry) entry = first_index(*dir);
  // A package directory without a usable entry file is answered with its own URL. Packages that
  // were not found are not cached, so one installed later can still be found.
  std::string url = answer(entry ? *entry : *dir);
  cache.insert(specifier, url);
  return url;
}

}  // namespace kelp::runtime
