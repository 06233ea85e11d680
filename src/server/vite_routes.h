// The development routes that front the Vite dev server: plain requests
// under /vite-server/ and the "vite-hmr" WebSocket on /vite-server/.
#pragma once

#include <memory>

#include "server/config/config.h"
#include "server/http/origin_policy.h"
#include "server/http/request.h"

namespace kelp {

// The upgrade's Origin must be on the allow-list; Vite is reached at the
// address `config` names.
http::Handler vite_ws_route(std::shared_ptr<const Config> config, std::shared_ptr<const http::OriginPolicy> policy);

// Relays the request; the route's "path" parameter is what follows
// "/vite-server/".
http::Handler vite_http_route(std::shared_ptr<const Config> config);

}  // namespace kelp
