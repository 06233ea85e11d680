/*
 * Turns a filter text into target bounds and answers whether an event with a given level and
 * target is admitted. Parsing leaves the bounds ordered by falling target length, so the lookup
 * can stop at its first prefix match. It also keeps the lowest bound, which lets the lookup refuse
 * an event before it compares targets.
 */
#include "util/log_filter.h"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>

namespace kelp::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  // The unsigned char parameter matters: isalnum is undefined for the negative values a plain char
  // may hold.
  return std::all_of(target.begin(), target.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

Result<Filter, std::string> Filter::parse(std::string_view text) {
  Filter filter;
  bool any = false;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      any = true;
      Directive d;
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        // Level words are tried first. "info" therefore sets the bound of the empty target, and a
        // target that is spelled like a level needs the '=' form.
        if (auto level = parse_level_word(piece)) {
          d.bound = *level;
        } else if (valid_target(piece)) {
          d.target = std::string(piece);
          d.bound = static_cast<int>(Level::Trace);
        } else {
          return Err(fmt::format("invalid filter directive '{}'", piece));
        }
      } else {
        std::string_view target = trim(piece.substr(0, eq));
        std::string_view word = trim(piece.substr(eq + 1));
        auto level = parse_level_word(word);
        if (!level) return Err(fmt::format("invalid level '{}' in directive '{}'", word, piece));
        if (!valid_target(target)) {
          return Err(fmt::format("invalid target '{}' in directive '{}'", target, piece));
        }
        d.target = std::string(target);
        d.bound = *level;
      }
      // A later directive for the same target replaces the earlier one.
      std::erase_if(filter.directives_, [&](const Directive& o) { return o.target == d.target; });
      filter.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Blank pieces are skipped, so "info,,kelp=warn" parses, while text made only of commas and
  // blanks is refused here.
  if (!any) return Err(std::string("empty filter"));
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) {
                     return a.target.size() > b.target.size();
                   });
  // "kelp=info,kelp::http=warn" has the bounds 2 and 3, so the minimum is 2 and debug events (1)
  // never reach the target comparison.
  for (const Directive& d : filter.directives_) {
    filter.most_verbose_ = std::min(filter.most_verbose_, d.bound);
  }
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  int value = static_cast<int>(level);
  if (value < most_verbose_) return false;
  // With that filter, "kelp::http::client" meets kelp::http first, and an info event is refused
  // although kelp would admit it. Prefixes are compared by character, so "kelp" also covers
  // "kelpie".
  for (const Directive& d : directives_) {
    if (target.starts_with(d.target)) return value >= d.bound;
  }
  return false;
}

}  // namespace kelp::log
