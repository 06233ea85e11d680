// Which file a relative import names: the importer's own directory first,
// then src/components and src (or src and the working directory for "../"),
// each with the four extensions and then as a directory with an index file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "rsc/renderer/relative_dependencies.h"

namespace kelp::rsc {
namespace {

namespace fs = std::filesystem;

class DependencyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("kelp_dependency_files_" + std::to_string(rd()) + std::to_string(rd()));
    for (const char* file : {"src/components/Button.tsx", "src/Button.ts", "src/Only.ts", "src/components/Card/index.tsx",
                             "src/lib/util.ts", "lib/util.ts", "src/components/forms/Field.tsx",
                             "src/components/forms/Label.tsx"}) {
      fs::create_directories((root_ / file).parent_path());
      std::ofstream(root_ / file) << "export const x = 1;\n";
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The found file relative to the root, "" for nothing, "refused" for an error.
  std::string find(const std::string& specifier, const char* importer = nullptr) {
    std::optional<fs::path> dir;
    if (importer) dir = root_ / importer;
    auto found = find_dependency_file(specifier, dir, root_);
    if (!found) return "refused";
    return found.value() ? found.value()->lexically_relative(root_).string() : "";
  }

  fs::path root_;
};

TEST_F(DependencyFiles, BasesAndCandidatesInOrder) {
  const std::vector<std::tuple<std::string, const char*, std::string>> cases = {
      {"./Button", nullptr, "src/components/Button.tsx"},
      {"./Only", nullptr, "src/Only.ts"},
      {"./Button.client", nullptr, "src/components/Button.tsx"},  // the part after the last dot is replaced
      {"./Card", nullptr, "src/components/Card/index.tsx"},
      {"../lib/util", nullptr, "src/lib/util.ts"},
      {"../../lib/util", nullptr, "lib/util.ts"},
      {"../../../x", nullptr, ""},
      {"./../Only", nullptr, "src/Only.ts"},
      {"./Label", "src/components/forms", "src/components/forms/Label.tsx"},  // own directory first
      {"./Button", "src/components/forms", "src/components/Button.tsx"},     // then the fixed bases
      {"../../lib/util", "src/components/forms", "src/lib/util.ts"},
      {"../../../../x", "src/components/forms", "refused"},
      {"./a/../../../x", nullptr, "refused"},
  };
  for (const auto& [specifier, importer, expected] : cases)
    EXPECT_EQ(find(specifier, importer), expected) << specifier << " from " << (importer ? importer : "(posted)");
}

}  // namespace
}  // namespace kelp::rsc
