// The one-time check at start that the Vite dev server answers.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "server/config/config.h"
#include "errors/server_error.h"
#include "util/result.h"

namespace kelp::vite_proxy {

// A port that accepts and never answers must not hold up start-up.
inline constexpr std::chrono::seconds kCheckTimeLimit{5};

// GET http://<vite address>/vite-server/: success on a 2xx answer (logged at
// info), otherwise a Network error; Internal when `config` is null.
boost::asio::awaitable<Result<void, ServerError>> check_vite_server(
    const Config* config, std::chrono::milliseconds limit = kCheckTimeLimit);

// Runs the check and, when it fails, logs the two warnings of construction.
boost::asio::awaitable<void> check_vite_server_at_start(const Config* config);

}  // namespace kelp::vite_proxy
