// Structured logging for the whole program: targets, levels, spans, fields.
//
//   kelp::log::info("kelp::server", "Binding server to {}", addr);
//   kelp::log::event(Level::Warn, "kelp::http", "Request completed",
//                    {{"status", 404}, {"duration_ms", 3}});
//   kelp::log::SpanGuard span(Level::Info, "kelp::server", "render", {{"id", id}});
//
// Nothing is written until install() has run. Events below the filter are
// rejected before their arguments are formatted.
#pragma once

#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "util/log_filter.h"
#include "util/log_format.h"
#include "util/log_level.h"

namespace kelp::log {

struct Settings {
  Filter filter;
  LineStyle style;
};

// Installs the process-wide output (standard output). Only the first call
// takes effect; later calls return false.
bool install(Settings settings);

bool enabled(Level level, std::string_view target) noexcept;

// Writes one event with optional fields; the caller has not checked enabled().
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {},
           std::source_location loc = std::source_location::current());

// A checked fmt format string that also records where the call was made.
template <class... Args>
struct FormatString {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatString(const S& s, std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}
  FormatString(fmt::basic_runtime<char> s,
               std::source_location l = std::source_location::current())
      : fmt(s), loc(l) {}

  fmt::format_string<Args...> fmt;
  std::source_location loc;
};

namespace detail {
void write_event(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields, const std::source_location& loc);
// Same, for records whose source position comes from elsewhere (file may be empty).
void write_event(Level level, std::string_view target, std::string_view message,
                 std::string_view file, unsigned line);

template <class... Args>
void log_at(Level level, std::string_view target, const FormatString<Args...>& f,
            Args&&... args) {
  if (!enabled(level, target)) return;
  write_event(level, target, fmt::format(f.fmt, std::forward<Args>(args)...), {}, f.loc);
}
}  // namespace detail

template <class... Args>
void error(std::string_view target, FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::log_at<Args...>(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::log_at<Args...>(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::log_at<Args...>(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::log_at<Args...>(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, FormatString<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::log_at<Args...>(Level::Trace, target, f, std::forward<Args>(args)...);
}

// A span: context shown on every event logged on this thread while it is
// entered. Cheap to copy; a span created below the filter is disabled and
// entering it does nothing. Work that resumes on another thread (a
// coroutine) re-enters its span for each stretch it runs.
class Span {
 public:
  Span() = default;  // disabled
  Span(Level level, std::string_view target, std::string_view name,
       std::initializer_list<Field> fields = {});

  bool disabled() const { return data_ == nullptr; }
  bool same_as(const Span& other) const { return data_ == other.data_; }

  class [[nodiscard]] Entered {
   public:
    explicit Entered(std::shared_ptr<const SpanData> data);
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    std::shared_ptr<const SpanData> data_;
  };

  Entered enter() const { return Entered(data_); }

  // Makes this span the thread's only open span until destroyed, then puts
  // back what was open: one task's stretch of work must not show the spans
  // of whatever else ran on the thread.
  class [[nodiscard]] Alone {
   public:
    explicit Alone(const std::shared_ptr<const SpanData>& data);
    ~Alone();
    Alone(const Alone&) = delete;
    Alone& operator=(const Alone&) = delete;

   private:
    std::vector<std::shared_ptr<const SpanData>> saved_;
  };

  Alone enter_alone() const { return Alone(data_); }

 private:
  std::shared_ptr<const SpanData> data_;
};

// Creates a span and keeps it entered for the guard's scope.
class SpanGuard {
 public:
  SpanGuard(Level level, std::string_view target, std::string_view name,
            std::initializer_list<Field> fields = {})
      : span_(level, target, name, fields), entered_(span_.enter()) {}

 private:
  Span span_;
  Span::Entered entered_;
};

}  // namespace kelp::log
