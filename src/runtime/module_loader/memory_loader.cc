/*
 * Serves every request from maps guarded by one mutex and keyed by the caller's exact text. Code
 * must therefore be stored under the URL text that resolve returns, because load neither
 * normalises it nor cuts a version query. Component ids lead to specifiers, and specifiers to
 * code, versions and flags. Methods built on other locking methods take no lock themselves, since
 * the mutex is not recursive.
 */
#include "runtime/module_loader/memory_loader.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace kelp::runtime {

namespace {

constexpr std::string_view kComponentPrefix = "file:///kelp_component/component_";
constexpr std::string_view kInternalPrefix = "file:///kelp_internal/";

// A leading "/" counts as relative too, because such a path needs the referrer's scheme and host.
// A bare name such as "pkg" does not, and then fails to parse as an absolute URI.
bool is_relative(std::string_view s) {
  return s.starts_with("./") || s.starts_with("../") || s.starts_with("/");
}

}  // namespace

Result<std::string, LoaderError> MemoryLoader::resolve(std::string_view specifier, std::string_view referrer,
                                                       ResolutionKind) {
  auto fail = [&] {
    return Err(LoaderError{"TypeError", "Cannot resolve module '" + std::string(specifier) + "' from '" +
                                            std::string(referrer) + "'"});
  };
  if (is_relative(specifier)) {
    auto base = boost::urls::parse_uri(referrer);
    auto ref = boost::urls::parse_uri_reference(specifier);
    if (!base || !ref) return fail();
    boost::urls::url out;
    if (!boost::urls::resolve(*base, *ref, out)) return fail();
    return std::string(out.buffer());
  }
  auto abs = boost::urls::parse_uri(specifier);
  if (!abs) return fail();
  boost::urls::url u(*abs);
  u.normalize_path();
  return std::string(u.buffer());
}

Result<ModuleSource, LoaderError> MemoryLoader::load(std::string_view url, std::optional<std::string_view>, bool) {
  std::lock_guard lock(mutex_);
  // Counted before the look-up, so load_count includes requests that fail.
  ++loads_[std::string(url)];
  auto it = code_.find(url);
  if (it == code_.end()) return Err(LoaderError{"Error", "Module not found"});
  return ModuleSource{std::string(url), it->second};
}

bool MemoryLoader::has_module_code(std::string_view specifier) const {
  std::lock_guard lock(mutex_);
  return code_.find(specifier) != code_.end();
}

std::optional<std::string> MemoryLoader::get_module_code(std::string_view specifier) const {
  std::lock_guard lock(mutex_);
  auto it = code_.find(specifier);
  if (it == code_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> MemoryLoader::get_module_version(std::string_view specifier) const {
  std::lock_guard lock(mutex_);
  auto it = versions_.find(specifier);
  if (it == versions_.end()) return std::nullopt;
  return it->second;
}

void MemoryLoader::store_module_code(std::string_view specifier, std::string_view code) {
  std::lock_guard lock(mutex_);
  // Replaces earlier code but leaves the version and flags alone; callers set those separately.
  code_[std::string(specifier)] = std::string(code);
}

void MemoryLoader::add_module_code(std::string_view specifier, std::string_view, std::string_view code) {
  store_module_code(specifier, code);
}

bool MemoryLoader::has_registration_key(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(key);
  // A missing key and an entry holding false both read as not registered.
  return it != flags_.end() && it->second;
}

void MemoryLoader::mark_registration_key(std::string_view key) {
  std::lock_guard lock(mutex_);
  flags_[std::string(key)] = true;
}

void MemoryLoader::record_component_specifier(std::string_view component_id, std::string_view specifier) {
  std::lock_guard lock(mutex_);
  component_specifiers_[std::string(component_id)] = std::string(specifier);
}

std::optional<std::string> MemoryLoader::component_specifier(std::string_view component_id) const {
  std::lock_guard lock(mutex_);
  if (auto it = component_specifiers_.find(component_id); it != component_specifiers_.end()) return it->second;
  std::string component = std::string(kComponentPrefix) + std::string(component_id) + ".js";
  if (code_.find(component) != code_.end()) return component;
  std::string internal = std::string(kInternalPrefix) + std::string(component_id) + ".js";
  if (code_.find(internal) != code_.end()) return internal;
  return std::nullopt;
}

std::optional<std::string> MemoryLoader::component_specifier_with_version(std::string_view component_id) const {
  auto spec = component_specifier(component_id);
  // Only specifiers flagged under "hmr_" get a version query. The flag must have been marked with
  // exactly the specifier text returned here.
  if (!spec || !has_registration_key("hmr_" + *spec)) return spec;
  return *spec + "?v=" + std::to_string(get_module_version(*spec).value_or(1));
}

void MemoryLoader::clear_component_caches(std::string_view component_id) {
  std::lock_guard lock(mutex_);
  std::string spec = "file:///kelp_component/" + std::string(component_id) + ".js";
  code_.erase(spec);
  flags_.erase("registered_" + spec);
  flags_.erase("hmr_" + spec);
  versions_.erase(spec);
  if (auto it = component_specifiers_.find(component_id); it != component_specifiers_.end())
    component_specifiers_.erase(it);
  // The id may stand anywhere in a key: clearing "a1" also drops a value cached under "x_a12", and
  // an empty id drops the whole cache.
  std::erase_if(cache_, [&](const auto& kv) { return kv.first.find(component_id) != std::string::npos; });
}

std::optional<boost::json::value> MemoryLoader::get_cached_value(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  // The caller gets a copy, so later stores under this key do not affect it.
  return it->second;
}

void MemoryLoader::store_cached_value(std::string_view key, boost::json::value value) {
  std::lock_guard lock(mutex_);
  cache_[std::string(key)] = std::move(value);
}

void MemoryLoader::set_module_version(std::string_view specifier, std::uint64_t version) {
  std::lock_guard lock(mutex_);
  versions_[std::string(specifier)] = version;
}

int MemoryLoader::load_count(std::string_view url) const {
  std::lock_guard lock(mutex_);
  auto it = loads_.find(url);
  return it == loads_.end() ? 0 : it->second;
}

}  // namespace kelp::runtime
