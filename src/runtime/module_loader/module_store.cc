/*
 * Holds three independent maps behind one shared mutex: look-ups run side by side, while changes
 * exclude everything else. The public methods take the lock and the helper templates do the map
 * work without locking, so the helpers must be called with it held. Look-ups return copies, so
 * nothing a caller keeps points into a map.
 */
#include "runtime/module_loader/module_store.h"

#include <mutex>

namespace kelp::runtime {
namespace {

template <class MapT, class T>
void put(MapT& map, std::string_view key, T value) {
  // Searching by view first means a key string is built only for a new entry; replacing a value
  // keeps the existing key.
  if (auto it = map.find(key); it != map.end()) {
    it->second = std::move(value);
    return;
  }
  map.emplace(std::string(key), std::move(value));
}

template <class MapT>
auto get(const MapT& map, std::string_view key) -> std::optional<typename MapT::mapped_type> {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

template <class MapT>
void drop(MapT& map, std::string_view key) {
  // Erases through the iterator, since the view can be searched for directly while erasing by key
  // would need a string. An absent key is ignored.
  if (auto it = map.find(key); it != map.end()) map.erase(it);
}

}  // namespace

void ModuleStore::set_code(std::string_view specifier, std::string code) {
  std::unique_lock lock(mutex_);
  put(code_, specifier, std::move(code));
}

bool ModuleStore::has_code(std::string_view specifier) const {
  std::shared_lock lock(mutex_);
  return code_.find(specifier) != code_.end();
}

std::optional<std::string> ModuleStore::code(std::string_view specifier) const {
  std::shared_lock lock(mutex_);
  return get(code_, specifier);
}

void ModuleStore::set_flag(std::string_view name, bool value) {
  std::unique_lock lock(mutex_);
  put(flags_, name, value);
}

bool ModuleStore::flag(std::string_view name) const {
  std::shared_lock lock(mutex_);
  return get(flags_, name).value_or(false);
}

void ModuleStore::set_version(std::string_view specifier, std::uint64_t version) {
  std::unique_lock lock(mutex_);
  put(versions_, specifier, version);
}

std::optional<std::uint64_t> ModuleStore::version(std::string_view specifier) const {
  std::shared_lock lock(mutex_);
  return get(versions_, specifier);
}

void ModuleStore::erase(StoreKind kind, std::string_view text) {
  std::unique_lock lock(mutex_);
  switch (kind) {
    case StoreKind::Code: drop(code_, text); break;
    case StoreKind::Flag: drop(flags_, text); break;
    case StoreKind::Version: drop(versions_, text); break;
  }
}

void ModuleStore::erase_if(const std::function<bool(std::string_view)>& match) {
  std::unique_lock lock(mutex_);
  // `match` runs under the exclusive lock, so it must not call back into this store. It sees flag
  // names as well as specifiers, without being told which map a key came from.
  const auto sweep = [&](auto& map) { std::erase_if(map, [&](const auto& entry) { return match(entry.first); }); };
  sweep(code_);
  sweep(flags_);
  sweep(versions_);
}

}  // namespace kelp::runtime
