// Static files of the public directory: the production routes "/" and
// "/{*path}" with their single-page fallback, and the development fallback
// service. Files are streamed from disk; no path from a request reaches
// outside the directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/request.h"
#include "server/http/router.h"

namespace kelp {

// The production table: ".js", ".css", ".html", ".json", ".png", ".jpg",
// ".jpeg", ".svg" (case-sensitive), else "application/octet-stream".
std::string_view content_type_for_path(std::string_view path);

// The relative path inside the public directory that a decoded capture
// names, or nothing when it is absolute, climbs out ("..") or holds a NUL.
std::optional<std::filesystem::path> path_inside(std::string_view capture);

// GET "/": the directory's "index.html".
http::Response root_response(const std::filesystem::path& public_dir);
// GET "/{*path}": the file, "index.html" for a client-side route, or 404.
http::Response static_or_spa_response(const std::filesystem::path& public_dir, std::string_view capture);

// Routes "/" and "/{*path}" over the production public directory.
void add_production_static_routes(http::Router& router, std::filesystem::path public_dir);

// The development fallback: files under `dir` with content types by
// extension, Last-Modified and If-Modified-Since, single byte ranges and a
// directory's "index.html".
http::Handler static_directory_service(std::filesystem::path dir);

}  // namespace kelp
