// A loader for runtime-core tests: serves modules from memory, joins
// relative specifiers to the referrer's URL and takes absolute URLs as
// they are; counts loads.
#pragma once

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <map>
#include <mutex>
#include <string>

#include "runtime/core/module_loader.h"

namespace kelp::runtime {

// Keeps module texts in a map keyed by URL and serves them to the runtime. A test stores a module
// with store_module_code(), resolve() turns an import specifier into a URL string, and load()
// looks that string up. Keys are stored as given, without normalizing, so a module has to be
// stored under the same text that resolve() yields. One mutex guards both maps; resolve() touches
// neither and takes no lock.
class MemoryLoader : public ModuleLoader {
 public:
  Result<std::string, LoaderError> resolve(std::string_view specifier, std::string_view referrer,
                                           ResolutionKind) override {
    auto fail = [&] {
      return Err(LoaderError{"TypeError", "Cannot resolve module '" + std::string(specifier) + "' from '" +
                                              std::string(referrer) + "'"});
    };
    // A bare name matches none of these prefixes and fails in the absolute parse below, because it
    // has no scheme.
    if (specifier.starts_with("./") || specifier.starts_with("../") || specifier.starts_with("/")) {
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

  Result<ModuleSource, LoaderError> load(std::string_view url, std::optional<std::string_view>, bool) override {
    std::lock_guard lock(mutex_);
    // Counted before the lookup, so a load that ends in "Module not found" counts as well.
    ++loads_[std::string(url)];
    auto it = code_.find(url);
    if (it == code_.end()) return Err(LoaderError{"Error", "Module not found"});
    return ModuleSource{std::string(url), it->second};
  }

  void store_module_code(std::string_view specifier, std::string_view code) {
    std::lock_guard lock(mutex_);
    code_[std::string(specifier)] = std::string(code);
  }
  std::optional<std::string> get_module_code(std::string_view specifier) const {
    std::lock_guard lock(mutex_);
    auto it = code_.find(specifier);
    if (it == code_.end()) return std::nullopt;
    return it->second;
  }
  // How often load() was called for a URL.
  int load_count(std::string_view url) const {
    std::lock_guard lock(mutex_);
    auto it = loads_.find(url);
    return it == loads_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  // std::less<> lets find() compare a string_view directly, without building a string for the
  // lookup.
  std::map<std::string, std::string, std::less<>> code_;
  std::map<std::string, int, std::less<>> loads_;
};

}  // namespace kelp::runtime
