// Module texts, registration flags and module versions by specifier. A text
// can be held under each kind at once; a lookup sees only its own kind.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/text.h"

namespace kelp::runtime {

enum class StoreKind { Code, Flag, Version };

class ModuleStore {
 public:
  // Replaces earlier code of the specifier.
  void set_code(std::string_view specifier, std::string code);
  bool has_code(std::string_view specifier) const;
  std::optional<std::string> code(std::string_view specifier) const;

  void set_flag(std::string_view name, bool value);
  // True only for a flag entry holding true.
  bool flag(std::string_view name) const;

  void set_version(std::string_view specifier, std::uint64_t version);
  std::optional<std::uint64_t> version(std::string_view specifier) const;

  void erase(StoreKind kind, std::string_view text);
  // Erases every entry of every kind whose key `match` accepts.
  void erase_if(const std::function<bool(std::string_view)>& match);

 private:
  template <class T>
  using Map = std::unordered_map<std::string, T, StringHash, std::equal_to<>>;

  mutable std::shared_mutex mutex_;
  Map<std::string> code_;
  Map<bool> flags_;
  Map<std::uint64_t> versions_;
};

}  // namespace kelp::runtime
