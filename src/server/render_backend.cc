#include "server/render_backend.h"

namespace kelp {

RendererSettings renderer_settings(const Config& config) {
  return {50, 8000, config.rsc.script_execution_timeout_ms, 50, 1000};
}

}  // namespace kelp
