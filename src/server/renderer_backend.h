// The render backend over the RSC renderer.
#pragma once

#include <memory>

#include "rsc/renderer/rsc_renderer.h"
#include "server/config/config.h"
#include "server/render_backend.h"

namespace kelp {

// The settings the server builds its renderer with; only the script limit
// comes from the configuration.
rsc::RendererSettings renderer_settings(const Config& config);

// The renderer construction builds: a new RSC renderer on a runtime that
// the backend's initialize() starts from `env`.
std::unique_ptr<RenderBackend> make_rsc_render_backend(rsc::RendererSettings settings, runtime::EnvMap env);

// From now on the renderer is reached only through the backend.
std::unique_ptr<RenderBackend> make_rsc_render_backend(std::shared_ptr<rsc::RscRenderer> renderer);

}  // namespace kelp
