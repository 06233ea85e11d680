/*
 * Turns the manifest on disk into registrations with the renderer: check that it exists, read and
 * parse it, take its "components" object, then load the bundles one after another. Failures are
 * handled at two levels: a manifest that exists but cannot be used ends the load with an error,
 * whereas a component's error goes no further than the loop, which logs it and moves on.
 */
#include "server/manifest.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "util/log.h"
#include "util/utf8.h"

namespace kelp {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kelp::server";

// The file as UTF-8 text, or the error's text.
Result<std::string, std::string> read_utf8_file(const fs::path& path) {
  std::error_code ec;
  // On some platforms a directory opens as a stream and fails only when read, so it is caught here
  // with the system's own error text.
  if (fs::is_directory(path, ec)) return Err(std::error_code(EISDIR, std::generic_category()).message());
  std::ifstream in(path, std::ios::binary);
  // The stream carries no reason for a failed open, so it is taken from errno; a call placed in
  // between could overwrite it.
  if (!in) return Err(std::error_code(errno, std::generic_category()).message());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Err(std::string("read failed"));
  if (!utf8::is_valid(text)) return Err(std::string("stream did not contain valid UTF-8"));
  return text;
}

// Whether the path's metadata can be read.
bool has_metadata(const fs::path& path) {
  // With an error code the call reports failure instead of throwing. A missing file counts as
  // failure, but a directory passes and is caught by read_utf8_file().
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

boost::asio::awaitable<Result<void, ServerError>> load_component(RenderBackend& renderer, const fs::path& dist,
                                                                 const std::string& id, const json::Value& entry) {
  const json::Value* bundle = entry.is_object() ? entry.get_object().if_contains("bundlePath") : nullptr;
  if (bundle == nullptr || !bundle->is_string()) {
    co_return Err(ServerError::internal("Component " + id + " missing bundlePath"));
  }
  const fs::path path = dist / std::string(bundle->get_string());
  // Checked apart from the read so that a missing bundle gives not_found, while one that exists
  // but cannot be read gives io_error.
  if (!has_metadata(path)) co_return Err(ServerError::not_found("Component file not found: " + path.string()));
  auto source = read_utf8_file(path);
  if (!source) co_return Err(ServerError::io_error("Failed to read component file: " + source.error()));
  auto registered = co_await renderer.register_component(id, std::move(source.value()));
  if (!registered) {
    co_return Err(ServerError::internal("Failed to register component: " + registered.error().display()));
  }
  co_return Ok{};
}

}  // namespace

Result<json::Value, ServerError> read_server_manifest(const fs::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return Err(ServerError::io_error("Failed to read server manifest: " + text.error()));
  auto value = json::parse(text.value());
  if (!value) return Err(ServerError::internal("Failed to parse server manifest: " + value.error().to_string()));
  return std::move(value.value());
}

// The pointer leads into `manifest`, which must outlive it and stay unchanged while it is used.
Result<const json::Object*, ServerError> manifest_components(const json::Value& manifest) {
  const json::Value* components = manifest.is_object() ? manifest.get_object().if_contains("components") : nullptr;
  if (components == nullptr || !components->is_object()) {
    return Err(ServerError::internal("Invalid manifest: missing components"));
  }
  return &components->get_object();
}

boost::asio::awaitable<Result<void, ServerError>> load_production_components(RenderBackend& renderer, fs::path root) {
  log::info(kTarget, "Loading production components from manifest");
  const fs::path manifest_path = root / kServerManifestPath;
  // Tested before reading, because read_server_manifest() would report a missing file as an
  // io_error and so fail the whole load.
  if (!has_metadata(manifest_path)) {
    log::warn(kTarget, "No server manifest found at {}, production components will not be available",
              kServerManifestPath);
    co_return Ok{};
  }
  auto manifest = read_server_manifest(manifest_path);
  if (!manifest) co_return Err(std::move(manifest).error());
  auto components = manifest_components(manifest.value());
  if (!components) co_return Err(std::move(components).error());

  const fs::path dist = root / "dist";
  std::size_t loaded = 0;
  for (const auto& member : *components.value()) {
    // Copied into a string of its own, because load_component() holds it by reference while it is
    // suspended.
    const std::string id(member.key());
    auto outcome = co_await load_component(renderer, dist, id, member.value());
    if (!outcome) {
      log::error(kTarget, "Failed to load component {}: {}", id, outcome.error().display());
      // A failed component is not counted: with three listed and one broken, the last line reports
      // 2.
      continue;
    }
    log::debug(kTarget, "Loaded production component: {}", id);
    ++loaded;
  }
  log::info(kTarget, "Loaded {} production components", loaded);
  co_return Ok{};
}

}  // namespace kelp
