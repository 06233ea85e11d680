// The production manifest: the server components that the application's
// build left under "dist", registered while construction still owns the
// renderer.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "errors/server_error.h"
#include "server/render_backend.h"
#include "util/json.h"
#include "util/result.h"

namespace kelp {

inline constexpr std::string_view kServerManifestPath = "dist/server-manifest.json";

// The whole file as one JSON value; only whitespace may follow it.
Result<json::Value, ServerError> read_server_manifest(const std::filesystem::path& path);

// The "components" object of the manifest.
Result<const json::Object*, ServerError> manifest_components(const json::Value& manifest);

// Registers every listed component in order; a missing manifest and each
// failing component are only logged. `root` is the directory that holds
// "dist" (the working directory when empty).
boost::asio::awaitable<Result<void, ServerError>> load_production_components(RenderBackend& renderer,
                                                                            std::filesystem::path root = {});

}  // namespace kelp
