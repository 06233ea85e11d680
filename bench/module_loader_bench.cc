// Loads per second of the module loader: a stored component module (with
// and without a version query) and a package entry found on disk.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/module_loader/module_loader.h"

namespace {

using namespace kelp::runtime;
namespace fs = std::filesystem;

// Reads the clock once per 1000 loads, so that its cost hardly shows in the figure, and stops
// after the first batch that reaches 500 ms. With batches of 3 ms that is 167 batches: 167000
// loads in 0.501 s, or about 333333 loads/s. A failed load aborts the program.
template <class F>
void report(const char* what, F&& load_once) {
  using clock = std::chrono::steady_clock;
  int loads = 0;
  const auto start = clock::now();
  auto elapsed = clock::duration::zero();
  while (elapsed < std::chrono::milliseconds(500)) {
    for (int i = 0; i < 1000; ++i) {
      if (!load_once()) std::abort();
    }
    loads += 1000;
    elapsed = clock::now() - start;
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  std::printf("%-40s %12.0f loads/s\n", what, loads / seconds);
}

}  // namespace

int main() {
  // The process id keeps runs at the same time out of each other's directory.
  const fs::path root = fs::temp_directory_path() / ("kelp_loader_bench_" + std::to_string(::getpid()));
  fs::create_directories(root / "node_modules/pkg/dist");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // loader looks for it.
  std::ofstream(root / "node_modules/pkg/package.json") << R"({"exports": {".": {"import": "./dist/index.js"}}})";
  std::ofstream(root / "node_modules/pkg/dist/index.js") << "export const value = 1;\n";

  LoaderOptions options;
  options.package_root = root;
  HostModuleLoader loader(options);
  const std::string code(4096, 'x');
  // Lookups are timed with 1000 modules stored, not just the one requested.
  for (int i = 0; i < 1000; ++i) loader.store_module_code("file:///kelp_component/C" + std::to_string(i) + ".js", code);

  report("stored component module", [&] {
    return static_cast<bool>(loader.load("file:///kelp_component/C500.js", std::nullopt, false));
  });
  report("stored component, version query", [&] {
    // The module was stored without a query, so this succeeds only if the loader finds it despite
    // the suffix.
    return static_cast<bool>(loader.load("file:///kelp_component/C500.js?v=2", std::nullopt, false));
  });
  // The path is relative to package_root, not to the file system's root.
  const std::string entry = "file:///node_modules/pkg/dist/index.js";
  report("package entry on disk", [&] { return static_cast<bool>(loader.load(entry, std::nullopt, false)); });
  report("resolve + load of a bare package", [&] {
    auto url = loader.resolve("pkg", "file:///kelp_component/C1.js", ResolutionKind::Import);
    return url && loader.load(url.value(), std::nullopt, false);
  });

  fs::remove_all(root);
}
