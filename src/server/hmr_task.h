// Hot re-registration: after a component file changed, drop the renderer's
// generated scripts and ask the hot-transform endpoint to transform it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/server_state.h"

namespace kelp {

// The hot-transform request gives up after this long.
inline constexpr std::chrono::seconds kHmrTransformLimit{30};

// The name shown in the task's lines: the file name of `file_path` without
// its last extension; nothing for an empty path, a bare root or "..".
std::optional<std::string> hmr_component_name(std::string_view file_path);

// The port of `VITE_PORT` ("+" allowed, at most 65535), else 5173.
std::uint16_t hmr_transform_port(const char* vite_port);

struct HmrTiming {
  std::chrono::milliseconds pause{500};
  std::chrono::milliseconds limit = kHmrTransformLimit;
};

// The background task; it reports only through the log.
boost::asio::awaitable<void> hmr_reregister_task(std::string file_path, ServerState state, HmrTiming timing = {});

}  // namespace kelp
