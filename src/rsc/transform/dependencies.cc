/*
 * Runs one regular expression over the source text, without parsing it, and filters the captured
 * specifiers; a pattern that does not compile gives an empty list.
 */
#include "rsc/transform/dependencies.h"

#include "rsc/transform/regex.h"

namespace kelp::rsc {

std::vector<std::string> extract_dependencies(std::string_view source) {
  std::vector<std::string> out;
  auto regex = compile_regex(R"RE((?:import|from)\s*((?:['"])(.*?)(?:['"])))RE", "dependency extraction");
  if (!regex) return out;
  regex->for_each_match(source, [&](const Regex::Groups& g) {
    // Group 2 is the specifier without the quotes that group 1 keeps.
    const std::string_view spec = g.size() > 2 ? g[2] : std::string_view();
    if (spec.empty() || spec.starts_with("react")) return;
    if (spec[0] == '.' || spec[0] == '/' || spec.find('/') != std::string_view::npos) out.emplace_back(spec);
  });
  return out;
}

}  // namespace kelp::rsc
