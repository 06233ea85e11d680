/*
 * Converts names to module specifiers by text alone, with no lookup or check that a module exists.
 * Building a component specifier and reading its id back returns the same id, even for "a.js",
 * because just one final ".js" is removed.
 */
#include "runtime/module_loader/specifiers.h"

#include "util/text.h"

namespace kelp::runtime {

std::string component_module_specifier(std::string_view component_id) {
  std::string out(kComponentPrefix);
  out += component_id;
  out += ".js";
  return out;
}

std::string internal_module_specifier(std::string_view name, std::string_view prefix) {
  std::string stem = replace_all(std::string(name), ".js", "");
  stem = replace_all(std::move(stem), "/", "_");
  std::string out = "file:///";
  out += prefix;
  out += '/';
  out += stem;
  out += ".js";
  return out;
}

std::string component_id_from_specifier(std::string_view specifier) {
  std::string_view rest(specifier);
  if (rest.starts_with(kComponentPrefix)) {
    rest.remove_prefix(kComponentPrefix.size());
    if (rest.ends_with(".js")) return std::string(rest.substr(0, rest.size() - 3));
  }
  return std::string(specifier);
}

}  // namespace kelp::runtime
