// What a runtime instance asks of its module loader: resolve every import
// to an absolute URL and load the source at such a URL. The store, flags and
// caches behind it belong to the implementation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
};

}  // namespace kelp::runtime
