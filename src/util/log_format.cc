/*
 * Renders a Record as text ending in a line feed: UTC time, level, open spans, target, optional
 * source position, message, fields. format_line appends to the caller's buffer and sends the
 * decorated parts through styled, which adds escape codes only when colour is on. Message and
 * field texts are copied as they are.
 */
#include "util/log_format.h"

#include <ctime>
#include <fmt/format.h>

namespace kelp::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

void styled(std::string& out, bool color, std::string_view code, std::string_view text) {
  if (color) {
    out += code;
    out += text;
    // Each piece closes with its own reset, so no style carries over into the plain text behind
    // it.
    out += kReset;
  } else {
    out += text;
  }
}

// Source paths from the compiler are absolute; the part from "src/" on is enough.
std::string_view short_file(std::string_view file) {
  // The last match counts: "/home/src/kelp/src/util/log.cc" becomes "src/util/log.cc". Without a
  // match the whole path is kept.
  std::size_t pos = file.rfind("/src/");
  return pos == std::string_view::npos ? file : file.substr(pos + 1);
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
  long frac = static_cast<long>(micros % 1'000'000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. One
  // microsecond before the epoch gives secs 0 and frac -1, which become -1 and 999999 here.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::tm tm{};
  // gmtime_r fills the local tm, whereas gmtime would share a static buffer between threads.
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string join_fields(std::span<const Field> fields) {
  std::string out;
  for (const Field& f : fields) {
    if (!out.empty()) out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  return out;
}

void format_line(std::string& out, const Record& r, const LineStyle& style) {
  const bool c = style.color;
  styled(out, c, kDim, format_timestamp(r.time));
  out += ' ';
  styled(out, c, level_color(r.level), level_label(r.level));
  out += ' ';
  if (!r.spans.empty()) {
    for (const auto& span : r.spans) {
      styled(out, c, kBold, span->name);
      if (!span->fields.empty()) {
        styled(out, c, kBold, "{");
        out += span->fields;
        styled(out, c, kBold, "}");
      }
      // The colon follows each span, with or without fields: spans a and b{x=1} on target kelp
      // give "a:b{x=1}: kelp: ".
      styled(out, c, kDim, ":");
    }
    out += ' ';
  }
  styled(out, c, kDim, r.target);
  styled(out, c, kDim, ":");
  out += ' ';
  if (style.show_source && !r.file.empty()) {
    styled(out, c, kDim, fmt::format("{}:{}:", short_file(r.file), r.line));
    out += ' ';
  }
  out += r.message;
  for (const Field& f : r.fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  out += '\n';
}

}  // namespace kelp::log
