/*
 * Checks the two halves of configuration checking: validate_config, which refuses a configuration
 * with an Internal error, and config_warnings, which reports a missing public directory as text.
 * Both are driven by tables of cases on fresh Config values. The warning cases need real files, so
 * they build a small directory tree first and remove it at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/config/validate_config.h"

namespace kelp {
namespace {

namespace fs = std::filesystem;

TEST(ConfigValidationTest, Rejections) {
  struct Case {
    std::uint16_t server_port;
    std::uint16_t vite_port;
    const char* host;
    const char* error;  // null: passes
  };
  // The rows also fix the order of the checks: equal ports with an empty host report the ports. A
  // host of two spaces passes, as it is not empty.
  const Case cases[] = {
      {0, 0, "127.0.0.1", "Server port cannot be 0"},
      {65535, 0, "127.0.0.1", "Vite port cannot be 0"},
      {3000, 3000, "127.0.0.1", "Server and Vite ports cannot be the same"},
      {3000, 3000, "", "Server and Vite ports cannot be the same"},
      {3000, 3001, "", "Server host cannot be empty"},
      {3000, 3001, "  ", nullptr},
      {1, 65535, "::1", nullptr},
  };
  for (const auto& c : cases) {
    Config config;
    config.server.port = c.server_port;
    config.vite.port = c.vite_port;
    config.server.host = c.host;
    config.vite.host = "";  // never examined
    auto r = validate_config(config);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().display();
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error().kind(), ServerError::Kind::Internal);
      EXPECT_EQ(r.error().debug(), std::string("Internal(\"") + c.error + "\", None)");
    }
  }
}

TEST(ConfigValidationTest, WarnsWhenPublicDirMissing) {
  // The process id keeps test processes running at the same time out of each other's directories.
  const fs::path root = fs::temp_directory_path() / ("kelp_validation_" + std::to_string(::getpid()));
  fs::create_directories(root / "public");
  std::ofstream(root / "file") << "x";

  struct Case {
    ServerMode mode;
    fs::path dev;
    fs::path prod;
    bool warns;
  };
  // The verdict depends on the directory of the active mode alone: in the first row the production
  // directory is missing, yet development mode gives no warning.
  const Case cases[] = {
      {ServerMode::Development, root / "public", root / "missing", false},
      {ServerMode::Development, root / "missing", root / "public", true},
      {ServerMode::Production, root / "public", root / "missing", true},
      {ServerMode::Production, root / "missing", root / "file", false},  // a file passes
  };
  for (const auto& c : cases) {
    Config config;
    config.mode = c.mode;
    config.static_files.dev_public_dir = c.dev;
    config.static_files.prod_public_dir = c.prod;
    const auto warnings = config_warnings(config);
    if (c.warns) {
      EXPECT_EQ(warnings, (std::vector<std::string>{"Public directory does not exist: " + (root / "missing").string(),
                                                    "Static files will not be served correctly"}));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    EXPECT_TRUE(validate_config(config).ok());  // never an error
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace kelp
