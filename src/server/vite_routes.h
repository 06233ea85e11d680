// The development routes that front the Vite dev server: plain requests
// under /vite-server/ and the "vite-hmr" WebSocket on /vite-server/.
#pragma once

#include <memory>

#include "server/config/config.h"
#include "server/http/origin_policy.h"
#include "server/http/request.h"

namespace kelp {

// /vite-server/ itself: a request with an Upgrade header is the WebSocket,
// whose Origin must be on the allow-list; any other is relayed like the
// paths below it, so Vite's own printed URL opens the app. Vite is reached
// at the address `config` names.
http::Handler vite_root_route(std::shared_ptr<const Config> config, std::shared_ptr<const http::OriginPolicy> policy);

// Relays the request; the route's "path" parameter is what follows
// "/vite-server/" (none on the bare path).
http::Handler vite_http_route(std::shared_ptr<const Config> config);

}  // namespace kelp
