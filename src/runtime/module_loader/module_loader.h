// The services a runtime instance and the runtime host need from a module
// loader. The runtime core calls resolve and load; the host reads and writes
// the module store, the registration flags and the value cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "util/result.h"

namespace kelp::runtime {

enum class ResolutionKind { MainModule, Import, DynamicImport };

struct ModuleSource {
  std::string url;   // the module's URL (the requested one; loaders do not redirect)
  std::string code;  // JavaScript
};

// A failed resolve or load: a JavaScript error class name and a message.
struct LoaderError {
  std::string class_name = "Error";
  std::string message;
};

class ModuleLoader {
 public:
  virtual ~ModuleLoader() = default;

  // The runtime core's interface.
  virtual Result<std::string, LoaderError> resolve(std::string_view specifier, std::string_view referrer,
                                                   ResolutionKind kind) = 0;
  // import.meta.resolve
  virtual Result<std::string, LoaderError> import_meta_resolve(std::string_view specifier,
                                                               std::string_view referrer) {
    return resolve(specifier, referrer, ResolutionKind::DynamicImport);
  }
  // Answered synchronously.
  virtual Result<ModuleSource, LoaderError> load(std::string_view url, std::optional<std::string_view> referrer,
                                                 bool is_dynamic_import) = 0;

  // Module store.
  virtual bool has_module_code(std::string_view specifier) const = 0;
  virtual std::optional<std::string> get_module_code(std::string_view specifier) const = 0;
  virtual std::optional<std::uint64_t> get_module_version(std::string_view specifier) const = 0;
  // Replaces earlier code; sets no flags.
  virtual void store_module_code(std::string_view specifier, std::string_view code) = 0;
  // Stores code with the loader's own bookkeeping (batches, keys, stubs).
  virtual void add_module_code(std::string_view specifier, std::string_view name, std::string_view code) = 0;

  // Registration flags ("registered_..." and "hmr_..." keys).
  virtual bool has_registration_key(std::string_view key) const = 0;
  virtual void mark_registration_key(std::string_view key) = 0;

  // Component ids.
  virtual void record_component_specifier(std::string_view component_id, std::string_view specifier) = 0;
  virtual std::optional<std::string> component_specifier(std::string_view component_id) const = 0;
  virtual std::optional<std::string> component_specifier_with_version(std::string_view component_id) const = 0;
  virtual void clear_component_caches(std::string_view component_id) = 0;

  // Value cache. A hit counts as a use.
  virtual std::optional<boost::json::value> get_cached_value(std::string_view key) = 0;
  virtual void store_cached_value(std::string_view key, boost::json::value value) = 0;
};

}  // namespace kelp::runtime
