// Compiles patterns with PCRE2 and walks a subject from match to match. The compiled code sits
// behind a shared pointer, so copies of a Regex use one program, while for_each_match makes its
// own match data on every call. The macro must come before pcre2.h, which takes its 8-bit function
// names from it.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "rsc/transform/regex.h"

#include <pcre2.h>

namespace kelp::rsc {

struct Regex::Code {
  pcre2_code* code = nullptr;
  // Also runs after a failed compile, when the pointer is null, which PCRE2 accepts.
  ~Code() { pcre2_code_free(code); }
};

Result<Regex, ServerError> compile_regex(std::string_view pattern, std::string_view name) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_shared<Regex::Code>();
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                             &error, &offset, nullptr);
  if (!code->code) return Err(ServerError::js_execution("Failed to compile " + std::string(name) + " regex"));
  Regex r;
  r.code_ = std::move(code);
  return r;
}

void Regex::for_each_match(std::string_view subject, const std::function<void(const Groups&)>& on_match) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  PCRE2_SIZE start = 0;
  Groups groups;
  // The end itself is a valid start, so an empty match there is still found.
  while (start <= subject.size()) {
    const int rc = pcre2_match(code_->code, text, subject.size(), start, 0, data.get(), nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    const auto count = pcre2_get_ovector_count(data.get());
    // The views point into the subject; groups from rc upward did not take part and stay empty.
    groups.assign(count, std::string_view());
    for (std::uint32_t g = 0; g < count && g < static_cast<std::uint32_t>(rc); ++g)
      if (ov[2 * g] != PCRE2_UNSET) groups[g] = subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
    on_match(groups);
    if (ov[1] > ov[0]) {
      start = ov[1];
    } else {
      // An empty match: step one whole character.
      start = ov[1] + 1;
      while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) ++start;
    }
  }
}

}  // namespace kelp::rsc
