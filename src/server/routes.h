// The route table with its layers, as served on every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "server/config/config.h"
#include "server/http/origin_policy.h"
#include "server/http/router.h"
#include "server/server_state.h"

namespace kelp {

inline constexpr std::uint64_t kBodyLimitBytes = 104'857'600;

struct HttpApp {
  http::Router router;
  http::OriginPolicy origin_policy;
  // Limit on reading a request head, on a body that stops sending and on an
  // idle keep-alive connection; zero for none.
  std::chrono::seconds timeout{0};
  std::uint64_t body_limit = kBodyLimitBytes;
};

// Routes and layers for the configured mode.
std::shared_ptr<const HttpApp> build_http_app(const Config& config, ServerState state,
                                              bool allow_remote_registration);

}  // namespace kelp
