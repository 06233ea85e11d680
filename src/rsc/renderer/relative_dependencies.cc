/*
 * Turns a relative import into a registered component by finding the file, deriving an id from its
 * path, and registering its own relative imports before it. `link` does this depth first, and one
 * LinkState passes through the whole recursion so that import cycles end. find_dependency_file
 * tries a fixed list of places and checks that the file really lies under the working directory.
 * An import that names no file is left out quietly, while one that leaves the tree stops the whole
 * registration with an error.
 */
#include "rsc/renderer/relative_dependencies.h"

#include <array>
#include <map>
#include <set>

#include "rsc/renderer/component_loading.h"
#include "rsc/renderer/script_batch.h"
#include "rsc/transform/dependencies.h"
#include "util/file_text.h"
#include "util/text.h"
#include "util/utf8.h"

namespace kelp::rsc {

namespace {

namespace fs = std::filesystem;

// The order is the priority: with both Button.ts and Button.tsx present, Button.ts is taken.
constexpr std::array<std::string_view, 4> kExtensions = {".ts", ".tsx", ".js", ".jsx"};

bool is_relative(std::string_view specifier) { return specifier.starts_with("./") || specifier.starts_with("../"); }

// An absolute path counts as climbing too, because joining it to a root would discard the root.
// "a/../../b" normalizes to "../b" and is caught, while "a/../b" passes.
bool climbs(const fs::path& relative) {
  const fs::path normal = relative.lexically_normal();
  return normal.is_absolute() || (!normal.empty() && *normal.begin() == "..");
}

// Compares whole path components and not text, so /app-old is not under /app. A root lies under
// itself, since the relative path is then ".". The result is empty, and so false, when no relative
// path exists.
bool lies_under(const fs::path& path, const fs::path& root) {
  const fs::path rel = path.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

std::string strip_leading(std::string text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.erase(0, prefix.size());
  return text;
}

// Counts without overlap; `part` must not be empty, as its length is the step of the search.
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Where a specifier may point: its importer's directory first, then the
// fixed bases under the working directory. `refused` is set when a base was
// left out for climbing out of its start.
std::vector<fs::path> bases_for(const std::string& specifier, const std::optional<fs::path>& importer_directory,
                                const fs::path& cwd, bool& refused) {
  std::vector<fs::path> bases;
  const fs::path source_root = cwd / "src";
  // The lexical check comes before any file access; symlinks are dealt with once a file is found.
  if (importer_directory) {
    const fs::path joined = (*importer_directory / specifier).lexically_normal();
    if (lies_under(joined, cwd.lexically_normal())) bases.push_back(joined);
    else refused = true;
  }
  const auto add = [&](const fs::path& root, const std::string& rest) {
    if (climbs(rest)) {
      refused = true;
      return;
    }
    bases.push_back((root / rest).lexically_normal());
  };
  // One "../" is taken to lead to src and two to the working directory: "../lib/x" gives src/lib/x
  // and "../../lib/x" gives lib/x. With three or more, only the importer's directory can supply a
  // base.
  if (specifier.starts_with("../")) {
    const std::size_t n = count_of(specifier, "../");
    const std::string rest = replace_all(specifier, "../", "");
    if (n == 1) add(source_root, rest);
    else if (n == 2) add(cwd, rest);
  } else {
    const std::string name = strip_leading(strip_leading(specifier, "./"), "../");
    add(source_root / "components", name);
    add(source_root, name);
  }
  return bases;
}

// Lives for one top-level call and is shared by reference, so each level sees which files its
// importers have begun.
struct LinkState {
  fs::path cwd;
  // Files being registered: their ids and the specifiers chosen for them.
  std::set<fs::path> in_progress;
  std::map<std::string, std::string> reserved;
};

// Returns the id only after the file's module has been added, except in a cycle, where the id of a
// file still in progress is returned.
RendererOp<std::optional<std::string>> link(RscRenderer& renderer, std::string specifier,
                                            std::optional<fs::path> importer_directory, LinkState& state) {
  if (!is_relative(specifier)) co_return std::nullopt;
  auto found = find_dependency_file(specifier, importer_directory, state.cwd);
  if (!found) co_return Err(std::move(found).error());
  if (!found.value()) co_return std::nullopt;
  const fs::path file = *found.value();
  auto text = read_utf8_file(file);
  if (!text) co_return std::nullopt;
  const std::string id = dependency_component_id(file, state.cwd / "src");
  if (is_component_registered(renderer, id)) co_return id;
  // An import cycle: the file is being registered already, under the
  // specifier chosen for it.
  if (!state.in_progress.insert(file).second) co_return id;

  ComponentOrigin origin;
  origin.file_name = file.filename().string();
  origin.module_only = !is_react_component_source(*text);
  // Chosen before the imports are followed, so that a file importing this one back can already be
  // given the specifier.
  origin.module_specifier = next_module_specifier(renderer, id);
  state.reserved[id] = *origin.module_specifier;
  for (const auto& dependency : extract_dependencies(*text)) {
    auto linked = co_await link(renderer, dependency, file.parent_path(), state);
    if (!linked) co_return Err(std::move(linked).error());
    if (linked.value()) origin.import_targets[dependency] = *linked.value();
  }
  // Copied after the imports are done, so it holds this file and the importers above it. If A
  // imports B and B imports A, B is added first and gets A's specifier from here.
  origin.pending_specifiers = state.reserved;
  auto added = co_await add_component_module(renderer, id, std::move(*text), std::move(origin));
  state.in_progress.erase(file);
  state.reserved.erase(id);
  if (!added) co_return Err(std::move(added).error());
  co_return id;
}

}  // namespace

Result<std::optional<fs::path>, ServerError> find_dependency_file(const std::string& specifier,
                                                                 const std::optional<fs::path>& importer_directory,
                                                                 const fs::path& cwd) {
  bool refused = false;
  const auto refusal = [&] {
    return ServerError::validation("Dependency '" + specifier + "' leaves the working directory");
  };
  // All eight candidates of a base are tried before the next base: for Button, the four extensions
  // and then Button/index with each. A written extension is replaced, so "./Button.js" can find
  // Button.tsx.
  for (const auto& base : bases_for(specifier, importer_directory, cwd, refused)) {
    std::vector<fs::path> candidates;
    for (auto ext : kExtensions) candidates.push_back(fs::path(base).replace_extension(ext));
    for (auto ext : kExtensions) candidates.push_back(base / ("index" + std::string(ext)));
    for (const auto& candidate : candidates) {
      std::error_code ec;
      if (!fs::exists(fs::status(candidate, ec)) || ec) continue;
      // Symlinks may point anywhere; what is read must lie in the tree.
      const fs::path real = fs::canonical(candidate, ec);
      const fs::path root = fs::canonical(cwd.empty() ? fs::path(".") : cwd, ec);
      if (ec || !lies_under(real, root)) return Err(refusal());
      // The path as found is returned, not the resolved one, so the component id follows the name
      // in the tree.
      return std::optional<fs::path>(candidate);
    }
  }
  // A refused base matters only when the other bases yield no file.
  if (refused) return Err(refusal());
  return std::optional<fs::path>();
}

// Directories are joined with underscores: src/components/ui/Card.tsx gives components_ui_Card. A
// file outside the source root uses all of its path, and parts that are not valid UTF-8 are
// dropped.
std::string dependency_component_id(const fs::path& file, const fs::path& source_root) {
  const std::string stem = utf8::lossy(file.stem().string());
  const fs::path relative = lies_under(file, source_root) ? file.lexically_relative(source_root) : file;
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string text = part.string();
    if (utf8::is_valid(text)) parts.push_back(text);
  }
  if (parts.size() <= 1) return stem;
  std::string id;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) id += parts[i] + "_";
  return id + stem;
}

RendererOp<std::optional<std::string>> register_relative_dependency(RscRenderer& renderer, std::string specifier,
                                                                    std::optional<fs::path> importer_directory) {
  LinkState state;
  std::error_code ec;
  state.cwd = fs::current_path(ec);
  if (ec) state.cwd.clear();
  // `state` stays in this coroutine's frame while `link` is awaited, which keeps the reference
  // held by the recursion valid.
  co_return co_await link(renderer, std::move(specifier), std::move(importer_directory), state);
}

}  // namespace kelp::rsc
