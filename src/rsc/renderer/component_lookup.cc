#include "rsc/renderer/component_lookup.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/utf8.h"

namespace kelp::rsc {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kSearchDirectories = {
    "examples/basic-vite-rsc/src/components", "examples/basic-vite-rsc/src/pages", "docs/src/components",
    "docs/src/pages"};
constexpr std::array<std::string_view, 4> kSourceExtensions = {".tsx", ".ts", ".jsx", ".js"};

// An id joined to a search directory must stay inside it.
bool stays_inside(std::string_view id) {
  const fs::path path(id);
  if (path.has_root_path()) return false;
  for (const auto& part : path)
    if (part == "..") return false;
  return true;
}

Result<std::string, ServerError> read_source(const fs::path& path) {
  const auto failed = [&](std::string why) {
    return Err(ServerError::io_error("Failed to read " + path.string() + ": " + why));
  };
  std::error_code ec;
  if (fs::is_directory(path, ec)) return failed("Is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return failed("cannot open file");
  std::ostringstream text;
  text << in.rdbuf();
  std::string out = std::move(text).str();
  if (!utf8::is_valid(out)) return failed("stream did not contain valid UTF-8");
  return out;
}

RendererOp<std::string> try_candidate(RscRenderer& renderer, const std::string& candidate) {
  if (is_component_registered(renderer, candidate)) co_return candidate;
  auto loaded = co_await load_component_source(renderer, candidate);
  if (!loaded) co_return Err(std::move(loaded).error());
  co_return candidate;
}

}  // namespace

std::vector<std::string> component_id_candidates(std::string_view id) {
  std::vector<std::string> out{std::string(id)};
  const auto add = [&](std::string candidate) {
    for (const auto& c : out)
      if (c == candidate) return;
    out.push_back(std::move(candidate));
  };
  if (auto hash = id.find('#'); hash != std::string_view::npos) add(std::string(id.substr(0, hash)));
  std::string slashed(id);
  for (auto& c : slashed)
    if (c == '\\') c = '/';
  const auto slash = slashed.rfind('/');
  add(slash == std::string::npos ? slashed : slashed.substr(slash + 1));
  for (auto ext : kSourceExtensions) {
    if (!id.ends_with(ext)) continue;
    std::string_view stripped = id;
    while (stripped.ends_with(ext)) stripped.remove_suffix(ext.size());
    add(std::string(stripped));
    break;
  }
  return out;
}

RendererOp<void> load_component_source(RscRenderer& renderer, std::string id) {
  if (renderer.production) co_return Err(ServerError::not_found("Auto-register only in development"));
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) co_return Err(ServerError::io_error(ec.message()));
  std::optional<fs::path> found;
  if (stays_inside(id)) {
    for (auto directory : kSearchDirectories) {
      for (auto ext : kSourceExtensions) {
        for (const fs::path& probe : {cwd / directory / (id + std::string(ext)),
                                      cwd / directory / id / ("index" + std::string(ext))}) {
          std::error_code probe_ec;
          if (fs::exists(fs::status(probe, probe_ec))) {
            found = probe;
            break;
          }
        }
        if (found) break;
      }
      if (found) break;
    }
  }
  if (!found) co_return Err(ServerError::not_found("Source file not found for component " + id));
  // Symlinks in the source tree may not lead out of the working directory.
  const fs::path real = fs::canonical(*found, ec);
  const fs::path rel = ec ? fs::path() : real.lexically_relative(fs::canonical(cwd, ec));
  if (ec || rel.empty() || *rel.begin() == "..")
    co_return Err(ServerError::not_found("Source file not found for component " + id));
  auto source = read_source(*found);
  if (!source) co_return Err(std::move(source).error());
  RscRenderer copy(renderer);
  co_return co_await register_component(copy, std::move(id), std::move(source).value(), found->parent_path());
}

RendererOp<std::string> find_component(RscRenderer& renderer, std::string requested_id) {
  const auto candidates = component_id_candidates(requested_id);
  for (const auto& candidate : candidates)
    if (auto found = co_await try_candidate(renderer, candidate)) co_return std::move(found).value();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await timer.async_wait(boost::asio::use_awaitable);
  if (auto found = co_await try_candidate(renderer, requested_id)) co_return std::move(found).value();
  std::string tried;
  for (const auto& c : candidates) tried += (tried.empty() ? "" : ", ") + c;
  co_return Err(ServerError::not_found("Component not found: " + requested_id + " (tried: " + tried + ")"));
}

}  // namespace kelp::rsc
