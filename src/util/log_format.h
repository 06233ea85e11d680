// One log event rendered as one line.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/log_level.h"

namespace kelp::log {

// A named value attached to an event or span, kept as its display text.
struct Field {
  template <class T>
  Field(std::string_view field_name, const T& v) : name(field_name), value(fmt::format("{}", v)) {}

  std::string name;
  std::string value;
};

// An open span as it shows on event lines: name{a=1 b=2}.
struct SpanData {
  std::string name;
  std::string fields;  // "a=1 b=2", empty when the span has none
};

struct Record {
  Level level = Level::Info;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
  std::span<const std::shared_ptr<const SpanData>> spans;  // outermost first
  std::string_view file;
  unsigned line = 0;
  std::chrono::system_clock::time_point time;
};

struct LineStyle {
  bool color = true;
  bool show_source = false;
};

// "2025-01-31T12:34:56.123456Z"
std::string format_timestamp(std::chrono::system_clock::time_point time);

// Appends the record's line, line feed included, to out.
void format_line(std::string& out, const Record& record, const LineStyle& style);

// Fields as "a=1 b=2".
std::string join_fields(std::span<const Field> fields);

}  // namespace kelp::log
