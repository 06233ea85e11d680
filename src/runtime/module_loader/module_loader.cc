/*
 * Maps the host's calls onto three separately held states: the module store, the component id
 * table and the value cache. Code and version calls pass their specifier through key_of, so
 * different spellings of one URL meet in one entry; flags and component ids are kept as given. The
 * id table has its own mutex, which is released before the store or cache is called, so the locks
 * are not nested here.
 */
#include "runtime/module_loader/module_loader.h"

#include "runtime/module_loader/specifiers.h"
#include "util/whatwg_url.h"

namespace kelp::runtime {
namespace {

// The store key of a specifier: its serialised URL when it parses.
std::string key_of(std::string_view specifier) {
  // Text that is no URL is its own key, so plain names can be stored and found too.
  auto normal = url::normalize(specifier);
  return normal ? std::move(normal).value() : std::string(specifier);
}

}  // namespace

// The cache is built from options_, and the sweeper from both, so this relies on the members'
// declaration order. The sweeper shares ownership of the cache, which therefore outlives its
// thread.
HostModuleLoader::HostModuleLoader(LoaderOptions options)
    : options_(std::move(options)),
      cache_(std::make_shared<ValueCache>(options_.value_cache_capacity, options_.clock)),
      sweeper_(cache_, options_.sweep_interval) {
  // Replaces a transpiler passed in empty, so that load can call it without a check.
  if (!options_.transpile) options_.transpile = no_transpiler;
}

bool HostModuleLoader::has_module_code(std::string_view specifier) const { return store_.has_code(key_of(specifier)); }

std::optional<std::string> HostModuleLoader::get_module_code(std::string_view specifier) const {
  return store_.code(key_of(specifier));
}

void HostModuleLoader::store_module_code(std::string_view specifier, std::string code) {
  store_.set_code(key_of(specifier), std::move(code));
}

std::optional<std::uint64_t> HostModuleLoader::get_module_version(std::string_view specifier) const {
  return store_.version(key_of(specifier));
}

void HostModuleLoader::set_module_version(std::string_view specifier, std::uint64_t version) {
  store_.set_version(key_of(specifier), version);
}

bool HostModuleLoader::has_registration_key(std::string_view key) const { return store_.flag(key); }

void HostModuleLoader::mark_registration_key(std::string_view key) { store_.set_flag(key, true); }

void HostModuleLoader::record_component_specifier(std::string_view component_id, std::string_view specifier) {
  std::lock_guard lock(ids_mutex_);
  component_specifiers_.insert_or_assign(std::string(component_id), std::string(specifier));
}

std::optional<std::string> HostModuleLoader::component_specifier(std::string_view component_id) const {
  {
    std::lock_guard lock(ids_mutex_);
    if (auto it = component_specifiers_.find(component_id); it != component_specifiers_.end()) return it->second;
  }
  // An unrecorded id is answered only when its internal module has stored code; a recorded one is
  // returned above without that check.
  const std::string internal = "file:///" + std::string(kInternalPrefix) + "/" + std::string(component_id) + ".js";
  if (has_module_code(internal)) return internal;
  return std::nullopt;
}

std::optional<std::string> HostModuleLoader::component_specifier_with_version(std::string_view component_id) const {
  auto specifier = component_specifier(component_id);
  // Flags are not normalised, so the key must have been marked with this same specifier text.
  if (!specifier || !has_registration_key("hmr_" + *specifier)) return specifier;
  // With no version set, "?v=1" is appended. The versioned URL needs no store entry of its own, as
  // load falls back to the code under the plain one.
  return *specifier + "?v=" + std::to_string(get_module_version(*specifier).value_or(1));
}

bool HostModuleLoader::is_component_module(std::string_view component_id, std::string_view url) {
  const std::string specifier = component_module_specifier(component_id);
  // Checking the next character keeps longer names apart: the specifier followed by "?v=2"
  // matches, followed by "x" it does not. The size test comes first, so the index stays in range.
  return url.starts_with(specifier) && (url.size() == specifier.size() || url[specifier.size()] == '?');
}

void HostModuleLoader::clear_component_caches(std::string_view component_id) {
  // Every version of the module goes: a component posted again and again
  // must not keep each earlier text.
  store_.erase_if([&](std::string_view key) {
    // The store's three maps are swept with this one predicate. Removing the flag prefixes leaves
    // the specifier, so "hmr_" plus a specifier is matched like the specifier itself.
    for (std::string_view prefix : {"registered_", "hmr_"})
      if (key.starts_with(prefix)) key.remove_prefix(prefix.size());
    return is_component_module(component_id, key);
  });
  {
    std::lock_guard lock(ids_mutex_);
    if (auto it = component_specifiers_.find(component_id); it != component_specifiers_.end())
      component_specifiers_.erase(it);
  }
  cache_->erase_containing(component_id);
}

std::optional<json::Value> HostModuleLoader::get_cached_value(std::string_view key) { return cache_->get(key); }

void HostModuleLoader::store_cached_value(std::string_view key, json::Value value) {
  cache_->store(key, std::move(value));
}

std::shared_ptr<HostModuleLoader> new_module_loader(std::size_t value_cache_capacity, TranspileModule transpile) {
  LoaderOptions options;
  options.value_cache_capacity = value_cache_capacity;
  options.transpile = std::move(transpile);
  // Clock, sweep interval and package root keep their defaults; callers needing others construct
  // the loader from LoaderOptions.
  return std::make_shared<HostModuleLoader>(std::move(options));
}

}  // namespace kelp::runtime
