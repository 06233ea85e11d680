/*
 * Creates request ids and writes the log span and lines that carry them. The same method, path and
 * id go into the span, the start line and the completion line, so the entries of one request can
 * be matched. No state is kept here: the caller holds the id and measures the elapsed time.
 */
#include "server/http/request_log.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <random>

namespace kelp::http {

namespace {

// Fills all 16 bytes. getrandom may deliver fewer than asked, so the loop continues from where it
// stopped; if a call fails, random_device overwrites the whole array.
void fill_random(std::array<std::uint8_t, 16>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == bytes.size()) return;
  // getrandom cannot fail on a running Linux; keep ids unique regardless.
  std::random_device device;
  for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
}

}  // namespace

std::string new_request_id() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  // The upper half of byte 6 becomes 4, the UUID version: 0xF7 turns into 0x47.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10, the UUID variant, so its first digit is 8, 9, a or b:
  // 0xF7 turns into 0xB7.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

// The span has its own target, different from the kRequestLogTarget of the two lines.
log::Span request_span(std::string_view method, std::string_view path, std::string_view request_id) {
  return log::Span(log::Level::Info, "kelp::server::request_middleware", "http_request",
                   {{"method", method}, {"path", path}, {"request_id", request_id}});
}

void log_request_started(std::string_view method, std::string_view path, std::string_view request_id) {
  if (!log::enabled(log::Level::Info, kRequestLogTarget)) return;
  log::event(log::Level::Info, kRequestLogTarget, "Request started",
             {{"method", method}, {"path", path}, {"request_id", request_id}});
}

void log_request_completion(std::string_view method, std::string_view path, unsigned status,
                            std::chrono::nanoseconds elapsed, std::string_view request_id) {
  // Kept for any status outside 200 to 599, such as 101.
  log::Level level = log::Level::Info;
  std::string_view message = "Request completed";
  if (status >= 200 && status <= 299) {
    message = "Request completed successfully";
  } else if (status >= 300 && status <= 399) {
    message = "Request completed with redirection";
  } else if (status >= 400 && status <= 499) {
    level = log::Level::Warn;
    message = "Request completed with client error";
  } else if (status >= 500 && status <= 599) {
    level = log::Level::Warn;
    message = "Request completed with server error";
  }
  // Asked only once the level is known, since a 404 logs at Warn and may be enabled where Info is
  // not.
  if (!log::enabled(level, kRequestLogTarget)) return;
  // 1,999,999 nanoseconds are logged as 1.
  const auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  log::event(level, kRequestLogTarget, message,
             {{"method", method},
              {"path", path},
              {"status", status},
              {"duration_ms", duration_ms},
              {"request_id", request_id}});
}

}  // namespace kelp::http
