// The three POST routes through which tooling puts components into the
// running server. They run posted code, so the origin policy's registration
// rule refuses a request at its head, before its body is read.
#pragma once

#include <memory>

#include "server/hmr_task.h"
#include "server/http/origin_policy.h"
#include "server/http/router.h"
#include "server/server_state.h"

namespace kelp {

// Adds "/api/rsc/register", "/api/rsc/register-client" and
// "/api/rsc/hmr-register", in this order.
void add_registration_routes(http::Router& router, const ServerState& state,
                             std::shared_ptr<const http::OriginPolicy> policy, HmrTiming hmr_timing = {});

}  // namespace kelp
