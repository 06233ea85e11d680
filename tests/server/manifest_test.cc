/*
 * Checks how the server loads its production components from dist/server-manifest.json. The first
 * two tests go through load(), which runs load_production_components on a private io_context
 * against a recording backend and returns the result, the captured log and the registry together.
 * Each test writes its own temporary directory, so nothing carries over between them. The last
 * test starts the real kelp process instead, to show that a bad manifest stops production mode and
 * leaves development mode alone.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "bin/kelp_process.h"
#include "registry_backend.h"
#include "server/manifest.h"
#include "util/log.h"

namespace kelp {
namespace {

using proc::TempDir;
using testing_http::Registry;
using testing_http::RegistryBackend;

// The registry is shared with the backend, so what was registered can still be read after load()
// has destroyed the backend.
struct Loaded {
  Result<void, ServerError> result = Ok{};
  std::string log;
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
};

Loaded load(const std::filesystem::path& root) {
  // The info level is needed: the tests look for lines such as the count of loaded components,
  // which must reach stdout to be captured.
  log::install({*log::Filter::parse("kelp=info"), {false, false}});
  Loaded loaded;
  RegistryBackend backend(loaded.registry);
  boost::asio::io_context io;
  testing::internal::CaptureStdout();
  boost::asio::co_spawn(io, load_production_components(backend, root),
                        [&](std::exception_ptr, Result<void, ServerError> r) { loaded.result = std::move(r); });
  // Returns when the coroutine has finished and its handler has stored the result, so the capture
  // that follows holds the complete log.
  io.run();
  loaded.log = testing::internal::GetCapturedStdout();
  return loaded;
}

TEST(ProductionManifest, RegistersListedComponentsInOrder) {
  TempDir dir;
  // Only First and Third can load: Second names a file that is not there, NoPath has no
  // bundlePath, and Broken's source is refused on registration. First appears twice to pin down
  // duplicates: the last value wins, so first-again.js is the one read.
  dir.write("dist/server-manifest.json", R"({"version": 2, "components": {
      "First": {"bundlePath": "first.js"},
      "Second": {"bundlePath": "missing.js"},
      "Third": {"bundlePath": "nested/third.js", "extra": 1},
      "NoPath": {"bundle": "x.js"},
      "Broken": {"bundlePath": "broken.js"},
      "First": {"bundlePath": "first-again.js"}}})");
  dir.write("dist/first.js", "first");
  dir.write("dist/first-again.js", "first again");
  dir.write("dist/nested/third.js", "third");
  dir.write("dist/broken.js", "throw 1");
  Loaded loaded = load(dir.path());
  // A component that fails is logged and passed over; it does not fail the whole load.
  ASSERT_TRUE(loaded.result);
  // Holds accepted sources only. The order list at the end also has Broken, because that one
  // reached the backend and was refused there, while Second and NoPath never got that far.
  EXPECT_EQ(loaded.registry->sources, (std::map<std::string, std::string>{{"First", "first again"}, {"Third", "third"}}));
  const std::string& out = loaded.log;
  EXPECT_NE(out.find("kelp::server: Loading production components from manifest\n"), std::string::npos);
  EXPECT_NE(out.find("kelp::server: Failed to load component Second: Not found: Component file not found: " +
                     (dir.path() / "dist/missing.js").string() + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("kelp::server: Failed to load component NoPath: Component NoPath missing bundlePath\n"),
            std::string::npos);
  EXPECT_NE(out.find("kelp::server: Failed to load component Broken: Failed to register component: "),
            std::string::npos);
  // Counts successes, here two out of five distinct ids.
  EXPECT_NE(out.find("kelp::server: Loaded 2 production components\n"), std::string::npos);
  // The duplicate id is registered once, at its first position.
  EXPECT_EQ(loaded.registry->order, (std::vector<std::string>{"First", "Third", "Broken"}));
}

TEST(ProductionManifest, ManifestProblems) {
  struct Case {
    const char* name;
    std::optional<std::string> manifest;  // nothing: no file
    std::string error;                    // "": success
  };
  // The array case is valid JSON of the wrong shape, so it gets the missing-components message and
  // not a parse error. Invalid UTF-8 is caught earlier still and reported as a failed read.
  const Case cases[] = {
      {"missing", std::nullopt, ""},
      {"empty components", R"({"components": {}})", ""},
      {"array", R"([{"components": {}}])", "Invalid manifest: missing components"},
      {"no components", R"({"bundles": {}})", "Invalid manifest: missing components"},
      {"components array", R"({"components": []})", "Invalid manifest: missing components"},
      {"trailing text", R"({"components": {}} x)", "Failed to parse server manifest: "},
      {"empty file", "", "Failed to parse server manifest: "},
      {"invalid UTF-8", "{\"components\": {\"\xff\": {}}}", "I/O error: Failed to read server manifest: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Made even for the missing case, so that there only the manifest is absent; the check after
    // the loop covers a root with no dist directory at all.
    std::filesystem::create_directory(dir.path() / "dist");
    if (c.manifest) dir.write("dist/server-manifest.json", *c.manifest);
    Loaded loaded = load(dir.path());
    if (c.error.empty()) {
      EXPECT_TRUE(loaded.result);
    } else {
      ASSERT_FALSE(loaded.result);
      // Compared as a prefix, since the parse and read errors go on with details of their own.
      EXPECT_TRUE(loaded.result.error().display().starts_with(c.error)) << loaded.result.error().display();
    }
  }
  TempDir dir;
  Loaded missing = load(dir.path());
  EXPECT_NE(missing.log.find("kelp::server: No server manifest found at dist/server-manifest.json, production "
                             "components will not be available\n"),
            std::string::npos)
      << missing.log;
  // An empty manifest differs from a missing one: both succeed, but this one reports a count of
  // zero.
  TempDir empty;
  empty.write("dist/server-manifest.json", R"({"components": {}})");
  EXPECT_NE(load(empty.path()).log.find("Loaded 0 production components"), std::string::npos);
}

// Construction reads the manifest in production only.
TEST(ProductionManifest, OnlyProductionReadsIt) {
  TempDir dir;
  // Valid JSON but not an object, so any mode that reads it has to fail.
  dir.write("dist/server-manifest.json", "[1]");
  std::filesystem::create_directory(dir.path() / "public");
  proc::RunOptions production;
  // No serve_port is set, because this process is expected to exit by itself with status 1.
  production.args = {"--mode", "production", "--port", std::to_string(proc::free_port())};
  production.cwd = dir.path();
  proc::RunResult failed = proc::run_kelp(production);
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("Invalid manifest: missing components"), std::string::npos) << failed.err;

  const std::uint16_t port = proc::free_port();
  proc::RunOptions development;
  development.args = {"--mode", "development", "--port", std::to_string(port)};
  development.cwd = dir.path();
  // Makes the run probe the server on that port; answered then shows it came up despite the bad
  // manifest.
  development.serve_port = port;
  proc::RunResult served = proc::run_kelp(development);
  EXPECT_TRUE(served.answered) << served.out << served.err;
  EXPECT_EQ(served.out.find("manifest"), std::string::npos) << served.out;
}

}  // namespace
}  // namespace kelp
