/*
 * Filters log events, formats them into lines and writes them to standard output with the spans
 * open on the calling thread. install() publishes one settings object that is never freed or
 * replaced, so logging threads read it through an atomic pointer without a lock. Each thread keeps
 * its own stack of spans, which the guards change and restore, so a guard must be destroyed on the
 * thread that made it.
 */
#include "util/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

namespace kelp::log {
namespace {

// Set once by install() and kept for the life of the process.
std::atomic<int> g_most_verbose{kLevelOff};
std::atomic<const Settings*> g_settings{nullptr};

thread_local std::vector<std::shared_ptr<const SpanData>> t_spans;

void write_all(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a failed log write is dropped
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

bool install(Settings settings) {
  auto owned = std::make_unique<Settings>(std::move(settings));
  const Settings* expected = nullptr;
  // Only the call that finds null wins; the settings of a later call are freed on return.
  if (!g_settings.compare_exchange_strong(expected, owned.get(), std::memory_order_acq_rel)) {
    return false;
  }
  // Stored after the pointer is set; until then enabled() still sees the initial kLevelOff and
  // refuses early.
  g_most_verbose.store(owned->filter.most_verbose(), std::memory_order_release);
  owned.release();  // lives until exit
  return true;
}

bool enabled(Level level, std::string_view target) noexcept {
  // Turns away low levels without touching the settings. The null check below covers a thread that
  // sees the new level before the pointer.
  if (static_cast<int>(level) < g_most_verbose.load(std::memory_order_relaxed)) return false;
  const Settings* s = g_settings.load(std::memory_order_acquire);
  return s != nullptr && s->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields, std::source_location loc) {
  if (!enabled(level, target)) return;
  detail::write_event(level, target, message, fields, loc);
}

namespace detail {

namespace {

// Does not apply the filter, so callers must have asked enabled() first.
void write_record(Level level, std::string_view target, std::string_view message,
                  std::span<const Field> fields, std::string_view file, unsigned line) {
  const Settings* s = g_settings.load(std::memory_order_acquire);
  if (s == nullptr) return;
  Record record;
  record.level = level;
  record.target = target;
  record.message = message;
  record.fields = fields;
  record.spans = t_spans;
  record.file = file;
  record.line = line;
  record.time = std::chrono::system_clock::now();
  thread_local std::string buffer;
  buffer.clear();
  format_line(buffer, record, s->style);
  write_all(buffer);
}

}  // namespace

void write_event(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields, const std::source_location& loc) {
  write_record(level, target, message, std::span<const Field>(fields.begin(), fields.size()),
               loc.file_name(), loc.line());
}

void write_event(Level level, std::string_view target, std::string_view message,
                 std::string_view file, unsigned line) {
  write_record(level, target, message, {}, file, line);
}

}  // namespace detail

Span::Span(Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields) {
  // Decided once: a span made before install() or below the filter stays disabled, even if logging
  // starts later.
  if (!enabled(level, target)) return;
  data_ = std::make_shared<const SpanData>(
      SpanData{std::string(name), join_fields(std::span<const Field>(fields.begin(), fields.size()))});
}

Span::Entered::Entered(std::shared_ptr<const SpanData> data) : data_(std::move(data)) {
  if (data_) t_spans.push_back(data_);
}

Span::Entered::~Entered() {
  if (!data_) return;
  // Normally the innermost entry; search from the top in case guards were
  // released out of order.
  auto it = std::find(t_spans.rbegin(), t_spans.rend(), data_);
  // std::next(it).base() is the forward iterator to the element that `it` names; it.base() would
  // be the one after it.
  if (it != t_spans.rend()) t_spans.erase(std::next(it).base());
}

Span::Alone::Alone(const std::shared_ptr<const SpanData>& data) : saved_(std::move(t_spans)) {
  t_spans.clear();
  // For a disabled span nothing is pushed, and the thread shows no spans at all.
  if (data) t_spans.push_back(data);
}

// Overwrites whatever is open now, so nested Alone guards must be released in reverse order of
// creation.
Span::Alone::~Alone() { t_spans = std::move(saved_); }

}  // namespace kelp::log
