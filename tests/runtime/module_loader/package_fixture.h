// A temporary directory with files written from (relative path, content)
// pairs, removed at the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace kelp::runtime::testing {

// Gives a test a directory of its own on disk and deletes it when the object goes out of scope.
// The constructor picks a path from the test name and process id, empties it and writes the given
// files; write() can add more later. sample_packages() supplies a ready list of package layouts
// for it. Two trees alive in one test would share a path, and the second would wipe the first.
class FileTree {
 public:
  explicit FileTree(const std::vector<std::pair<std::string, std::string>>& files = {}) {
    // Null when no test is running; the name then falls back to "tree".
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = std::filesystem::temp_directory_path() /
            ("kelp_loader_" + std::string(info ? info->name() : "tree") + "_" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left behind.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    for (const auto& [path, content] : files) write(path, content);
  }
  ~FileTree() {
    // The overload with an error code reports failure without throwing, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // A copy would delete the directory while the other object still uses it.
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;

  void write(const std::string& relative, const std::string& content) const {
    // `relative` must not start with a slash, because operator/ would then drop root_.
    const auto path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the content is written out
    // before write() returns. Binary mode keeps line ends as given.
    std::ofstream(path, std::ios::binary) << content;
  }
  const std::filesystem::path& root() const { return root_; }
  // Nothing is percent-encoded here, so the path should hold only characters that a URL takes as
  // they are.
  std::string url(const std::string& relative) const { return "file://" + (root_ / relative).string(); }

 private:
  std::filesystem::path root_;
};

// Packages in the shapes the resolver meets.
inline std::vector<std::pair<std::string, std::string>> sample_packages() {
  // Several packages hold a decoy: exp has a second entry under module, modonly and idx name files
  // that do not exist, and cond lists one subpath under two keys. The `from` export tells which
  // file was loaded.
  return {
      {"node_modules/exp/package.json", R"({"exports": "./dist/index.js", "module": "esm/index.js"})"},
      {"node_modules/exp/dist/index.js", "export const from = 'exports';"},
      {"node_modules/exp/esm/index.js", "export const from = 'module';"},
      {"node_modules/modonly/package.json", R"({"exports": "./missing.js", "module": "esm/index.js"})"},
      {"node_modules/modonly/esm/index.js", "export const from = 'module';"},
      {"node_modules/cond/package.json",
       R"({"exports": {".": {"import": {"types": "./a.d.ts", "default": "./a.mjs"}}, "/feature": "./f.js",)"
       R"( "./feature": "./g.js"}})"},
      {"node_modules/cond/a.mjs", "export const from = 'a.mjs';"},
      {"node_modules/cond/f.js", "export const from = 'f.js';"},
      {"node_modules/cond/g.js", "export const from = 'g.js';"},
      {"node_modules/idx/package.json", R"({"main": "lib/main.js"})"},
      {"node_modules/idx/index.js", "export const from = 'index';"},
      {"node_modules/mainonly/package.json", R"({"main": "lib/main.js"})"},
      {"node_modules/.pnpm/@scope+pkg@1.2.3/node_modules/@scope/pkg/index.mjs", "export const from = 'pnpm';"},
      {"node_modules/rel/package.json", R"({"exports": "./index.js"})"},
      {"node_modules/rel/index.js", "export { helper } from './util.js';"},
      {"node_modules/rel/util.js", "export const helper = 'rel util';"},
  };
}

}  // namespace kelp::runtime::testing
