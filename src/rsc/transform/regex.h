// Regular expressions with Unicode-aware \w, \s and \d (PCRE2, UTF + UCP).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/server_error.h"
#include "util/result.h"

namespace kelp::rsc {

class Regex {
 public:
  // Groups of one match: [0] the whole match; an unset group is empty.
  using Groups = std::vector<std::string_view>;

  // Calls `on_match` for every leftmost, non-overlapping match in order.
  void for_each_match(std::string_view subject, const std::function<void(const Groups&)>& on_match) const;

  struct Code;

 private:
  friend Result<Regex, ServerError> compile_regex(std::string_view pattern, std::string_view name);
  std::shared_ptr<const Code> code_;
};

// The compiled pattern, or JsExecution "Failed to compile <name> regex".
Result<Regex, ServerError> compile_regex(std::string_view pattern, std::string_view name);

}  // namespace kelp::rsc
