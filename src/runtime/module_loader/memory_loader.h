// A small loader that serves modules from memory. Resolution joins relative
// specifiers to the referrer's URL and takes absolute URLs as they are.
// Used by tests and tools until the full loader is in place.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/module_loader/module_loader.h"

namespace kelp::runtime {

class MemoryLoader : public ModuleLoader {
 public:
  Result<std::string, LoaderError> resolve(std::string_view specifier, std::string_view referrer,
                                           ResolutionKind kind) override;
  Result<ModuleSource, LoaderError> load(std::string_view url, std::optional<std::string_view> referrer,
                                         bool is_dynamic_import) override;

  bool has_module_code(std::string_view specifier) const override;
  std::optional<std::string> get_module_code(std::string_view specifier) const override;
  std::optional<std::uint64_t> get_module_version(std::string_view specifier) const override;
  void store_module_code(std::string_view specifier, std::string_view code) override;
  void add_module_code(std::string_view specifier, std::string_view name, std::string_view code) override;

  bool has_registration_key(std::string_view key) const override;
  void mark_registration_key(std::string_view key) override;

  void record_component_specifier(std::string_view component_id, std::string_view specifier) override;
  std::optional<std::string> component_specifier(std::string_view component_id) const override;
  std::optional<std::string> component_specifier_with_version(std::string_view component_id) const override;
  void clear_component_caches(std::string_view component_id) override;

  std::optional<boost::json::value> get_cached_value(std::string_view key) override;
  void store_cached_value(std::string_view key, boost::json::value value) override;

  void set_module_version(std::string_view specifier, std::uint64_t version);
  // How often load() was called for a URL.
  int load_count(std::string_view url) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> code_;
  std::map<std::string, std::uint64_t, std::less<>> versions_;
  std::map<std::string, bool, std::less<>> flags_;
  std::map<std::string, std::string, std::less<>> component_specifiers_;
  std::map<std::string, boost::json::value, std::less<>> cache_;
  std::map<std::string, int, std::less<>> loads_;
};

}  // namespace kelp::runtime
