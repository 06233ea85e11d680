// Target/level filter built from directives such as "kelp=info,kelp::http=warn".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/log_level.h"
#include "util/result.h"

namespace kelp::log {

class Filter {
 public:
  // Comma-separated directives: "target=level", a bare level (every target)
  // or a bare target (every level). Targets match as prefixes; the longest
  // matching target decides. Any malformed directive rejects the whole text.
  static Result<Filter, std::string> parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const;

  // Most verbose level any directive admits (kLevelOff when none does); lets
  // callers reject events cheaply before matching targets.
  int most_verbose() const { return most_verbose_; }

 private:
  struct Directive {
    std::string target;  // empty: every target
    int bound;           // lowest admitted level, or kLevelOff
  };
  std::vector<Directive> directives_;  // longest target first
  int most_verbose_ = kLevelOff;
};

}  // namespace kelp::log
