/*
 * Resolves the id a client asks for to an id that is registered, loading its source from disk when
 * needed. find_component tries the candidate ids in order; for each, try_candidate looks in the
 * registry first and then calls load_component_source, which probes fixed directories below the
 * working directory and registers what it finds. If no candidate works, it waits briefly and tries
 * the requested id once more. With renderer.production set the disk step is refused, so a
 * component must be registered already.
 */
#include "rsc/renderer/component_lookup.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rsc/renderer/component_loading.h"
#include "util/log.h"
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
  // Joining with operator/ drops the left side when the right side is absolute, so "/etc/x" would
  // replace the search directory.
  if (path.has_root_path()) return false;
  // Parts are compared whole: "a..b" passes, while "a/../b" is refused even though it would end up
  // inside.
  for (const auto& part : path)
    if (part == "..") return false;
  return true;
}

Result<std::string, ServerError> read_source(const fs::path& path) {
  const auto failed = [&](std::string why) {
    return Err(ServerError::io_error("Failed to read " + path.string() + ": " + why));
  };
  std::error_code ec;
  // Opening a directory as a stream can succeed on some platforms, and the read would then look
  // like an empty file.
  if (fs::is_directory(path, ec)) return failed("Is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return failed("cannot open file");
  std::ostringstream text;
  text << in.rdbuf();
  std::string out = std::move(text).str();
  if (!utf8::is_valid(out)) return failed("stream did not contain valid UTF-8");
  return out;
}

// "path:line:column" when the error's first line ends in the parser's
// "(line:column)", else the path alone.
std::string error_place(const fs::path& path, std::string_view message) {
  std::string place = path.string();
  // The first line is tried before the whole message. "Unexpected token (3:14)" gives inside =
  // "3:14" and so "path:3:14"; "(1:2:3)" fails the digits test on "2:3".
  for (std::string_view line : {message.substr(0, message.find('\n')), message}) {
    const auto close = line.find_last_not_of(" \r\n");
    if (close == std::string_view::npos || line[close] != ')') continue;
    const auto open = line.rfind('(', close);
    if (open == std::string_view::npos) continue;
    const std::string_view inside = line.substr(open + 1, close - open - 1);
    const auto colon = inside.find(':');
    const auto digits = [](std::string_view t) {
      return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (colon != std::string_view::npos && digits(inside.substr(0, colon)) && digits(inside.substr(colon + 1)))
      return place + ":" + std::string(inside);
  }
  return place;
}

RendererOp<std::string> try_candidate(RscRenderer& renderer, const std::string& candidate) {
  if (is_component_registered(renderer, candidate)) co_return candidate;
  auto loaded = co_await load_component_source(renderer, candidate);
  if (!loaded) co_return Err(std::move(loaded).error());
  co_return candidate;
}

}  // namespace

// Each candidate is derived from the whole id, not from another candidate. "src/Button.tsx" gives
// itself, "Button.tsx" and "src/Button"; "src/Button.tsx#default" gives itself, "src/Button.tsx"
// and "Button.tsx#default", as it ends in no source extension.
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
    // A repeated extension goes completely, "a.ts.ts" to "a", but the break leaves other ones:
    // "a.js.ts" becomes "a.js".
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
        // The extension is appended, not replaced: id "Button.tsx" probes "Button.tsx.tsx", and
        // the file Button.tsx is found through the stripped candidate "Button". An earlier
        // directory wins over an earlier extension.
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
  // Both sides are canonical, so a link leading out shows as a leading "..". An empty rel means an
  // error or no common root, and is tested before begin() is dereferenced.
  const fs::path rel = ec ? fs::path() : real.lexically_relative(fs::canonical(cwd, ec));
  if (ec || rel.empty() || *rel.begin() == "..")
    co_return Err(ServerError::not_found("Source file not found for component " + id));
  // The lookup goes on to other candidates without this error: the log is
  // where a broken source file shows.
  auto source = read_source(*found);
  if (!source) {
    log::warn(kRendererLog, "Could not load component '{}' from {}: {}", id, found->string(), source.error().display());
    co_return Err(std::move(source).error());
  }
  RscRenderer copy(renderer);
  // The path goes along for its file name, which the transform gets, and its directory, which is
  // used to link relative imports.
  auto registered = co_await register_component(copy, id, std::move(source).value(), *found);
  if (!registered) {
    const std::string message = registered.error().display();
    log::warn(kRendererLog, "Could not load component '{}' from {}: {}", id, error_place(*found, message), message);
  }
  co_return registered;
}

RendererOp<std::string> find_component(RscRenderer& renderer, std::string requested_id) {
  const auto candidates = component_id_candidates(requested_id);
  for (const auto& candidate : candidates)
    if (auto found = co_await try_candidate(renderer, candidate)) co_return std::move(found).value();
  // A registration running elsewhere may finish during this wait. The requested id alone is
  // retried, not the derived candidates.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await timer.async_wait(boost::asio::use_awaitable);
  if (auto found = co_await try_candidate(renderer, requested_id)) co_return std::move(found).value();
  std::string tried;
  for (const auto& c : candidates) tried += (tried.empty() ? "" : ", ") + c;
  co_return Err(ServerError::not_found("Component not found: " + requested_id + " (tried: " + tried + ")"));
}

}  // namespace kelp::rsc
