// Request logging: a fresh id per request, a span that carries method, route
// and id, and one line when the request starts and one when its answer is
// ready.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/log.h"

namespace kelp::http {

inline constexpr std::string_view kRequestLogTarget = "kelp::http";

// Random version-4 UUID, lower-case, 36 characters.
std::string new_request_id();

log::Span request_span(std::string_view method, std::string_view path, std::string_view request_id);

void log_request_started(std::string_view method, std::string_view path, std::string_view request_id);

// Level and message by status class; duration in whole milliseconds, truncated.
void log_request_completion(std::string_view method, std::string_view path, unsigned status,
                            std::chrono::nanoseconds elapsed, std::string_view request_id);

}  // namespace kelp::http
