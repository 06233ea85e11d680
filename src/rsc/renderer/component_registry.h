// The renderer's account of every component registered from source: what was
// received and made of it, what it depends on, and whether the current
// runtime instance has loaded it. Never touches JavaScript; callers hold the
// registry's mutex around each operation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kelp::rsc {

struct ComponentRecord {
  std::string id;
  std::string source;
  std::string transformed_code;
  std::optional<std::string> client_file_path;
  std::optional<std::string> client_export_name;
  // Ids of the registered components this one imports, in import order.
  std::vector<std::string> dependencies;
  bool is_loaded = false;
  bool is_client = false;
  // Its module stopped the runtime instance while loading (ran out its time
  // or forced a restart): it is not loaded again until posted again.
  bool load_failed = false;

  // Import specifiers as written in the source (the JavaScript side's
  // dependency table is keyed by these).
  std::vector<std::string> import_specifiers;
  // Relative import specifier -> id of the component registered for it; the
  // transformed code imports that component's module_specifier instead.
  std::map<std::string, std::string> import_targets;
  // File name the source came from, when it came from disk.
  std::optional<std::string> file_name;
  bool module_only = false;
  // The versioned specifier the module was last added under, and the
  // generation of the runtime instance whose loader got it.
  std::string module_specifier;
  std::uint64_t module_generation = 0;
  // Generation of the runtime instance that loaded it.
  std::uint64_t loaded_generation = 0;
};

class ComponentRegistry {
 public:
  // Insert or replace; the new record is neither loaded nor a client.
  void register_component_record(ComponentRecord record);
  const ComponentRecord* find_component_record(std::string_view id) const;
  const ComponentRecord* get_component_record(std::string_view id) const { return find_component_record(id); }
  ComponentRecord* get_component_record_mut(std::string_view id);
  bool has_component_record(std::string_view id) const { return find_component_record(id) != nullptr; }
  void remove_component_record(std::string_view id);
  void mark_component_loaded(std::string_view id, std::uint64_t generation = 0);
  void mark_component_failed(std::string_view id);
  bool is_component_failed(std::string_view id) const;
  void mark_client_component(std::string_view id, std::string_view file_path, std::string_view export_name);
  bool is_client_component(std::string_view id) const;
  bool is_component_loaded(std::string_view id) const;

  // Unloaded components, each after its registered, unloaded dependencies.
  // A failed component, and whatever imports it, is left out. A cycle
  // writes one warning to standard error where the walk closes it.
  std::vector<std::string> component_load_order() const;

  // Registered components that import `id`, directly or through others.
  std::vector<std::string> transitive_dependents(std::string_view id) const;

  // Marks unloaded every loaded record whose loading generation differs.
  // True when one was.
  bool forget_loads_before(std::uint64_t generation);

  std::vector<std::string> ids() const;

 private:
  std::unordered_map<std::string, ComponentRecord> components_;
  std::unordered_map<std::string, std::unordered_set<std::string>> dependency_sets_;
  std::unordered_map<std::string, std::unordered_set<std::string>> dependents_;
};

}  // namespace kelp::rsc
