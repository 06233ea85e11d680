/*
 * Keeps the component records and the import graph between them, in both directions. Registering
 * fills dependency_sets_, which component_load_order follows to put dependencies first, and
 * dependents_, which transitive_dependents follows back to the importers. Load state lives in the
 * records: a load is tied to a runtime generation and forgotten when that changes, while a failed
 * mark keeps a component and its importers out of the load order. The methods take no lock, so
 * callers must serialize access and not keep returned pointers beyond that.
 */
#include "rsc/renderer/component_registry.h"

#include <cstdio>
#include <functional>

namespace kelp::rsc {

// Load and client state start afresh whatever the caller passed in, which is how a failed
// component becomes loadable again.
void ComponentRegistry::register_component_record(ComponentRecord record) {
  record.is_loaded = false;
  record.is_client = false;
  record.client_file_path.reset();
  record.client_export_name.reset();
  record.loaded_generation = 0;
  record.load_failed = false;
  std::unordered_set<std::string> deps(record.dependencies.begin(), record.dependencies.end());
  // The dependency itself need not be registered yet; its set of importers exists independently of
  // its record.
  for (const auto& dep : deps) dependents_[dep].insert(record.id);
  dependency_sets_[record.id] = std::move(deps);
  // The key needs its own copy, as the record holding the id is moved away in the next call.
  std::string id = record.id;
  components_.insert_or_assign(std::move(id), std::move(record));
}

const ComponentRecord* ComponentRegistry::find_component_record(std::string_view id) const {
  auto it = components_.find(std::string(id));
  return it == components_.end() ? nullptr : &it->second;
}

ComponentRecord* ComponentRegistry::get_component_record_mut(std::string_view id) {
  auto it = components_.find(std::string(id));
  return it == components_.end() ? nullptr : &it->second;
}

void ComponentRegistry::remove_component_record(std::string_view id) {
  auto it = components_.find(std::string(id));
  if (it == components_.end()) return;
  components_.erase(it);
  dependency_sets_.erase(std::string(id));
  // The id is removed as an importer of others, but its own entry in dependents_ stays. That way
  // its importers are still found when it is registered again after being cleared.
  for (auto& [name, set] : dependents_) set.erase(std::string(id));
}

void ComponentRegistry::mark_component_loaded(std::string_view id, std::uint64_t generation) {
  if (auto* r = get_component_record_mut(id)) {
    r->is_loaded = true;
    r->loaded_generation = generation;
  }
}

void ComponentRegistry::mark_component_failed(std::string_view id) {
  if (auto* r = get_component_record_mut(id)) {
    r->load_failed = true;
    r->is_loaded = false;
  }
}

bool ComponentRegistry::is_component_failed(std::string_view id) const {
  const auto* r = find_component_record(id);
  return r && r->load_failed;
}

void ComponentRegistry::mark_client_component(std::string_view id, std::string_view file_path,
                                              std::string_view export_name) {
  if (auto* r = get_component_record_mut(id)) {
    r->is_client = true;
    r->client_file_path = std::string(file_path);
    r->client_export_name = std::string(export_name);
  }
}

bool ComponentRegistry::is_client_component(std::string_view id) const {
  const auto* r = find_component_record(id);
  return r && r->is_client;
}

bool ComponentRegistry::is_component_loaded(std::string_view id) const {
  const auto* r = find_component_record(id);
  return r && r->is_loaded;
}

// Depth-first, with each id appended after its dependencies: if A imports B and B imports C, the
// result is C, B, A. Loaded components are walked through but not listed.
std::vector<std::string> ComponentRegistry::component_load_order() const {
  std::vector<std::string> result;
  std::unordered_set<std::string> visited;
  std::unordered_set<std::string> visiting;
  // Failed components and those importing one, directly or not.
  std::unordered_set<std::string> blocked;
  std::function<void(const std::string&)> visit = [&](const std::string& id) {
    // Must come before the visited test: an id in progress is in both sets, and the other test
    // would return without the warning. Returning here breaks the cycle.
    if (visiting.contains(id)) {
      std::fprintf(stderr, "Warning: Circular dependency detected for component: %s\n", id.c_str());
      return;
    }
    if (!visited.insert(id).second) return;
    visiting.insert(id);
    const auto it = components_.find(id);
    bool failed = it != components_.end() && it->second.load_failed;
    if (auto deps = dependency_sets_.find(id); deps != dependency_sets_.end())
      for (const auto& dep : deps->second)
        if (components_.contains(dep)) {
          visit(dep);
          // Read after the visit, which decides whether the dependency is blocked. If C failed, B
          // importing C and A importing B are both left out.
          failed = failed || blocked.contains(dep);
        }
    visiting.erase(id);
    if (failed) blocked.insert(id);
    else if (it != components_.end() && !it->second.is_loaded) result.push_back(id);
  };
  for (const auto& [id, record] : components_)
    if (!record.is_loaded) visit(id);
  return result;
}

std::vector<std::string> ComponentRegistry::transitive_dependents(std::string_view id) const {
  std::vector<std::string> out;
  // The starting id counts as seen, so it is not returned even when it is part of a cycle.
  std::unordered_set<std::string> seen{std::string(id)};
  std::vector<std::string> stack{std::string(id)};
  while (!stack.empty()) {
    const std::string current = std::move(stack.back());
    stack.pop_back();
    auto it = dependents_.find(current);
    if (it == dependents_.end()) continue;
    for (const auto& parent : it->second) {
      // An importer without a record is skipped, and its own importers are not reached through it.
      if (!components_.contains(parent) || !seen.insert(parent).second) continue;
      out.push_back(parent);
      stack.push_back(parent);
    }
  }
  return out;
}

bool ComponentRegistry::forget_loads_before(std::uint64_t generation) {
  bool any = false;
  for (auto& [id, record] : components_) {
    // Any other generation counts as lost, not just a lower one. For generation 3, a load from 2
    // is cleared and one from 3 kept; load_failed is left as it is.
    if (record.is_loaded && record.loaded_generation != generation) {
      record.is_loaded = false;
      any = true;
    }
  }
  return any;
}

std::vector<std::string> ComponentRegistry::ids() const {
  std::vector<std::string> out;
  out.reserve(components_.size());
  for (const auto& [id, record] : components_) out.push_back(id);
  return out;
}

}  // namespace kelp::rsc
