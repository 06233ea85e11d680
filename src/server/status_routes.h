// The small GET routes that report on the running server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/http/request.h"
#include "server/server_state.h"

namespace kelp {

boost::asio::awaitable<http::Response> rsc_status_handler(ServerState state);
boost::asio::awaitable<http::Response> list_components_handler(ServerState state);
http::Response health_handler();
http::Response rsc_ready_handler();
http::Response test_handler();

// Resident size of this process in bytes; the machine's used memory when
// that cannot be read.
std::optional<std::uint64_t> process_memory_usage();

// RFC 3339 with "+00:00", a fraction of 3, 6 or 9 digits only when needed.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace kelp
