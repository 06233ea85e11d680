// The five numbers the renderer is built with.
#pragma once

#include <cstdint>

namespace kelp::rsc {

// The server builds it with (50, 8000, the configured script limit, 50,
// 1000); the unnamed ones are carried unread.
struct RendererSettings {
  std::uint64_t reserved_1 = 50;
  std::uint64_t reserved_2 = 8000;
  // Limit of each script of a single render.
  std::uint64_t script_execution_timeout_ms = 3000;
  std::uint64_t reserved_4 = 50;
  // Cached scripts above which the cache is emptied before the next insertion.
  std::uint64_t script_cache_limit = 1000;
};

}  // namespace kelp::rsc
