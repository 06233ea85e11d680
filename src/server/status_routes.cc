/*
 * Answers the small status routes, mostly in JSON, and builds the state they read. The two
 * handlers that need the renderer's component list fetch it under the renderer's lock through
 * component_ids and build their answer once the lock is released. The other handlers touch no
 * shared state, so they answer without waiting for a render. Two helpers at the end supply the
 * memory figure and the timestamp.
 */
#include "server/status_routes.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>

#include "util/json.h"

namespace kelp {

namespace {

http::Response json_response(const json::Value& value) {
  return http::body_response(boost::beast::http::status::ok, "application/json", json::to_string(value));
}

// Returns its own list, so the caller can format it while others use the renderer. `state` is a
// reference that must outlive the wait; both handlers ensure that by holding their state by value.
boost::asio::awaitable<std::vector<std::string>> component_ids(const ServerState& state) {
  auto guard = co_await state.renderer->mutex.async_lock();
  auto ids = state.renderer->renderer->list_component_ids();
  guard.unlock();
  co_return ids;
}

}  // namespace

// Copies of the returned state share one renderer, config and counter through the shared pointers.
// Uptime counts from this call.
ServerState make_server_state(std::unique_ptr<RenderBackend> renderer, const Config& config) {
  return ServerState{std::make_shared<RendererCell>(std::move(renderer)), std::make_shared<const Config>(config),
                     std::make_shared<std::atomic<std::uint64_t>>(0), std::chrono::steady_clock::now()};
}

boost::asio::awaitable<http::Response> rsc_status_handler(ServerState state) {
  // Figures of the moment the request arrived, before any wait.
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state.start_time).count();
  const std::uint64_t requests = state.request_count->load();
  const auto ids = co_await component_ids(state);

  json::Object body;
  body["status"] = "running";
  body["mode"] = to_string(state.config->mode);
  body["uptime_seconds"] = static_cast<std::uint64_t>(uptime);
  body["request_count"] = requests;
  body["components_registered"] = static_cast<std::uint64_t>(ids.size());
  if (auto memory = process_memory_usage()) {
    body["memory_usage"] = *memory;
  } else {
    // An unreadable figure is sent as JSON null, so the key is present either way.
    body["memory_usage"] = nullptr;
  }
  co_return json_response(body);
}

boost::asio::awaitable<http::Response> list_components_handler(ServerState state) {
  const auto ids = co_await component_ids(state);
  json::Array components;
  for (const auto& id : ids) components.emplace_back(id);
  json::Object body;
  body["success"] = true;
  body["components"] = std::move(components);
  co_return json_response(body);
}

http::Response health_handler() {
  json::Object body;
  body["status"] = "healthy";
  body["timestamp"] = rfc3339_utc(std::chrono::system_clock::now());
  return json_response(body);
}

http::Response rsc_ready_handler() {
  json::Object body;
  body["status"] = "ready";
  return json_response(body);
}

http::Response test_handler() {
  return http::body_response(boost::beast::http::status::ok, "text/plain; charset=utf-8", "Hello from Kelp server!");
}

std::optional<std::uint64_t> process_memory_usage() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size_pages = 0;
  std::uint64_t resident_pages = 0;
  if (statm >> size_pages >> resident_pages) {
    // statm counts pages, not bytes: 2,560 resident pages of 4,096 bytes give 10,485,760.
    return resident_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  // sysinfo reports RAM in units of mem_unit bytes, so the difference has to be scaled.
  const std::uint64_t unit = info.mem_unit;
  return (static_cast<std::uint64_t>(info.totalram) - info.freeram) * unit;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  // floor rounds toward the past, which keeps the fraction non-negative before 1970: 1.5 s before
  // the epoch becomes second -2 plus 500,000,000 ns, printed as 1969-12-31T23:59:58.500+00:00.
  auto secs = floor<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs).count();
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day ymd{sys_days(days)};
  const hh_mm_ss<seconds> hms{secs - days};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // The shortest exact group of digits wins: 120,000,000 ns prints .120, 1,500,000 ns prints
  // .001500 and 1,500 ns prints .000001500.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace kelp
