// Node resolver state: npm process state, caches, require loader and the
// services built from one state.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>

#include "runtime/ext/node/resolver.h"
#include "util/json.h"

namespace kelp::runtime::ext::node {
namespace {

namespace fs = std::filesystem;

// Answers from a table and counts how often each path was asked.
class CountingFs final : public NodeFileSystem {
 public:
  std::map<fs::path, int> errors;  // errno per path; others succeed
  // Mutable because the overrides are const but must still count. One counter serves all three
  // operations, so a number says how often a path was asked, not what for.
  mutable std::map<fs::path, int> asked;

  Result<std::string, FsError> read_file(const fs::path& p) const override {
    if (auto e = fail(p)) return Err(*e);
    return std::string("{\"name\":\"pkg\",\"main\":\"index.js\"}");
  }
  Result<fs::path, FsError> canonicalize(const fs::path& p) const override {
    if (auto e = fail(p)) return Err(*e);
    // Joining with an absolute right side would drop "/real", so the root is stripped first:
    // "/a/b" becomes "a/b" and the answer is "/real/a/b".
    return fs::path("/real") / p.relative_path();
  }
  Result<NodeFileType, FsError> file_type(const fs::path& p) const override {
    if (auto e = fail(p)) return Err(*e);
    return NodeFileType::File;
  }

 private:
  std::optional<FsError> fail(const fs::path& p) const {
    asked[p]++;
    auto it = errors.find(p);
    return it == errors.end() ? std::nullopt : std::optional<FsError>(FsError::from_errno(it->second));
  }
};

// Keep it as a plain local: its end deletes the directory with its contents, and a copy would
// delete it too.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the six X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kelp-node-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(NodeResolver, NpmProcessStateNamesTheNodeModulesFolder) {
  auto state = default_resolver_state();
  auto parsed = json::parse(state->npm_process_state_json());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json::to_string(*parsed), state->npm_process_state_json());
  EXPECT_EQ(parsed->at("kind").as_string(), "Byonm");
  EXPECT_EQ(std::string(parsed->at("local_node_modules_path").as_string()),
            (fs::current_path() / "node_modules").string());

  NodeFs real = std::make_shared<RealNodeFileSystem>();
  // The root is one odd relative name that the test never creates, holding a backslash and quotes.
  // The text must escape both, and the folder is named although it is not there.
  Resolver odd{{}, find_node_modules_dir(real, fs::path("C:\\app \"x\"")), real, RequireLoader(real)};
  EXPECT_EQ(odd.npm_process_state_json(), R"({"kind":"Byonm","local_node_modules_path":"C:\\app \"x\"/node_modules"})");

  // Without a readable working directory there is no root folder.
  auto cwd = fs::current_path();
  {
    TempDir gone;
    ASSERT_EQ(::chdir(gone.path().c_str()), 0);
    // Removing the directory the process stands in makes the lookup of the working directory fail,
    // so the next call has to build a state without a root.
    fs::remove(gone.path());
    auto lost = default_resolver_state();
    // The working directory belongs to the whole process. It is restored as soon as the state
    // exists, so the checks and later tests run in a real folder again.
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_EQ(lost->npm_process_state_json(), R"({"kind":"Byonm","local_node_modules_path":null})");
    EXPECT_FALSE(node_modules_dir_exists(*lost));
  }
}

TEST(NodeResolver, NodeModulesDirExistsOnlyForADirectory) {
  TempDir dir;
  NodeFs real = std::make_shared<RealNodeFileSystem>();
  auto at = [&](const fs::path& root) {
    return Resolver{{}, find_node_modules_dir(real, root), real, RequireLoader(real)};
  };
  fs::create_directories(dir.path() / "with" / "node_modules");
  fs::create_directories(dir.path() / "file");
  // A plain file of the right name, so existing is not enough. The temporary stream closes at the
  // end of the statement, before the check looks.
  std::ofstream(dir.path() / "file" / "node_modules") << "x";
  EXPECT_TRUE(node_modules_dir_exists(at(dir.path() / "with")));
  EXPECT_FALSE(node_modules_dir_exists(at(dir.path() / "file")));
  EXPECT_FALSE(node_modules_dir_exists(at(dir.path() / "missing")));
}

TEST(NodeResolver, IsMaybeCjs) {
  RequireLoader loader(std::make_shared<RealNodeFileSystem>());
  // For file URLs the extension decides: .js, .cjs, .ts and no extension may be CommonJS, the
  // other listed ones may not. The other schemes here answer false, even for a .js path.
  const std::pair<const char*, bool> cases[] = {
      {"file:///a/b.js", true},       {"file:///a/b.cjs", true},    {"file:///a/b.ts", true},
      {"file:///a/bin/tool", true},   {"file:///a/b.mjs", false},   {"file:///a/b.mts", false},
      {"file:///a/b.d.mts", false},   {"file:///a/b.json", false},  {"file:///a/b.wasm", false},
      {"https://x.test/a.js", false}, {"data:text/plain,a", false}, {"node:fs", false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(loader.is_maybe_cjs(url), expected) << url;
}

// Refuses every read below /etc and records what it was asked.
class GuardedPermissions final : public WebPermissions {
 public:
  std::vector<std::string> asked;
  bool allow_hrtime() override { return true; }
  PermResult<void> check_url(std::string_view, std::string_view) override { return {}; }
  PermResult<fs::path> check_open(const fs::path& p, OpenAccess, std::string_view) override { return p; }
  PermResult<fs::path> check_read(const fs::path& p, ApiName) override {
    asked.push_back(p.string());
    // Normalized first, so dots cannot hide the target: "/app/node_modules/../../etc/shadow"
    // becomes "/etc/shadow". Searching backwards from position 0 can only match at the start,
    // which makes this a prefix test.
    if (p.lexically_normal().string().rfind("/etc", 0) == 0) return Err(PermissionError{"Requires read access"});
    return p;
  }
  PermResult<void> check_read_all(ApiName) override { return {}; }
  PermResult<void> check_read_blind(const fs::path&, std::string_view, std::string_view) override { return {}; }
  PermResult<fs::path> check_write(const fs::path& p, ApiName) override { return p; }
  PermResult<void> check_write_all(ApiName) override { return {}; }
  PermResult<void> check_write_blind(const fs::path&, std::string_view, std::string_view) override { return {}; }
  PermResult<fs::path> check_write_partial(std::string_view p, std::string_view) override { return fs::path(p); }
  PermResult<void> check_host(std::string_view, std::optional<std::uint16_t>, std::string_view) override { return {}; }
  PermResult<void> check_sys(SysDescriptor, std::string_view) override { return {}; }
  PermResult<void> check_env(std::string_view) override { return {}; }
  PermResult<void> check_ffi() override { return {}; }
  std::string debug_text() const override { return "GuardedPermissions"; }
};

TEST(NodeResolver, EnsureReadPermissionSkipsOnlyRealNodeModulesPaths) {
  auto guarded = std::make_shared<GuardedPermissions>();
  PermissionsContainer permissions(guarded);
  RequireLoader loader(std::make_shared<RealNodeFileSystem>());
  struct Case {
    const char* path;
    const char* answer;  // "refused" when the check refuses
    bool asked;
  };
  // node_modules must be a whole path component, so node_modules_old still asks. Dots are resolved
  // before that test: the /etc path leaves node_modules and is asked about, while the last path
  // stays inside and comes back shortened without a question.
  const Case cases[] = {
      {"/app/node_modules/pkg/index.js", "/app/node_modules/pkg/index.js", false},
      {"node_modules/pkg/a.js", "node_modules/pkg/a.js", false},
      {"/app/node_modules_old/pkg/index.js", "/app/node_modules_old/pkg/index.js", true},
      {"/app/src/main.js", "/app/src/main.js", true},
      {"/app/node_modules/../../etc/shadow", "refused", true},
      {"/app/node_modules/./x/../y.js", "/app/node_modules/y.js", false},
  };
  for (const auto& c : cases) {
    guarded->asked.clear();
    auto r = loader.ensure_read_permission(permissions, c.path);
    EXPECT_EQ(r ? r->string() : "refused", c.answer) << c.path;
    // The answer alone would not do: the guard also grants /app paths, so only its list shows
    // whether the question was skipped.
    EXPECT_EQ(!guarded->asked.empty(), c.asked) << c.path;
  }
}

TEST(NodeResolver, RequireLoaderReadsLossyTextAndListsSearchFolders) {
  TempDir dir;
  // The bytes ff and fe cannot occur in UTF-8, while c3 a9 is a valid character. The blank after
  // \xfe ends the escape, or the e of "end" would be read as another hex digit.
  std::ofstream(dir.path() / "a.js", std::ios::binary) << "ok \xff\xfe end \xc3\xa9";
  RequireLoader loader(std::make_shared<RealNodeFileSystem>());
  auto text = loader.load_text_file_lossy(dir.path() / "a.js");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xc3\xa9");
  auto missing = loader.load_text_file_lossy(dir.path() / "nope.js");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());

  // Nearest folder first, then upwards. The step at /app/node_modules adds no
  // /app/node_modules/node_modules.
  std::vector<fs::path> expected = {"/app/node_modules/pkg/node_modules", "/app/node_modules", "/node_modules"};
  EXPECT_EQ(loader.resolve_node_module_paths("/app/node_modules/pkg"), expected);
}

TEST(NodeResolver, ResolutionCacheHalvesAndFailures) {
  auto counting = std::make_shared<CountingFs>();
  counting->errors = {{"/missing", ENOENT}, {"/secret", EACCES}};
  auto cache = std::make_shared<NodeResolutionCacheImpl>();
  ResolutionFs rfs(counting, cache);

  // Round one asks the file system, round two shows what the cache kept: the missing path and the
  // success are asked once, the refused one twice, since EACCES is not recorded.
  for (int i = 0; i < 2; ++i) {
    auto missing = rfs.canonicalize("/missing");
    ASSERT_FALSE(missing);
    // The cache keeps only that the path is missing, not the original error, so the second answer
    // carries a fixed text.
    EXPECT_EQ(missing.error().message, i == 0 ? FsError::from_errno(ENOENT).message : "Not found.");
    EXPECT_FALSE(rfs.canonicalize("/secret"));
    EXPECT_EQ(rfs.canonicalize("/a/b").value(), "/real/a/b");
  }
  EXPECT_EQ(counting->asked["/missing"], 1);
  EXPECT_EQ(counting->asked["/secret"], 2);
  EXPECT_EQ(counting->asked["/a/b"], 1);

  // The two halves of an entry are recorded independently.
  cache->set_file_type("/t", NodeFileType::Directory);
  EXPECT_FALSE(cache->get_canonicalized("/t"));
  cache->set_canonicalized("/c", fs::path("/real/c"));
  EXPECT_FALSE(cache->get_file_type("/c"));
  cache->set_canonicalized("/t", fs::path("/real/t"));
  // The outer optional says whether the type was recorded, the inner one whether the path has a
  // type. Recorded as absent is thus a different answer from not recorded.
  EXPECT_EQ(cache->get_file_type("/t"), std::optional<std::optional<NodeFileType>>(NodeFileType::Directory));
  cache->set_file_type("/absent", std::nullopt);
  ASSERT_TRUE(cache->get_file_type("/absent"));
  EXPECT_FALSE(*cache->get_file_type("/absent"));
}

TEST(NodeResolver, ServicesShareTheStateCaches) {
  TempDir dir;
  fs::create_directories(dir.path() / "node_modules" / "pkg");
  std::ofstream(dir.path() / "node_modules" / "pkg" / "package.json") << R"({"name":"pkg","type":"module"})";
  NodeFs real = std::make_shared<RealNodeFileSystem>();
  Resolver state{{}, find_node_modules_dir(real, dir.path()), real, RequireLoader(real)};

  auto first = create_node_services(state);
  auto second = create_node_services(state);
  // Each call builds its own resolver and loader, but the package.json reader is the one object
  // held by the state.
  EXPECT_NE(first.node_resolver, second.node_resolver);
  EXPECT_NE(first.require_loader, second.require_loader);
  EXPECT_EQ(first.pjson, second.pjson);
  EXPECT_EQ(first.pjson, state.folder_resolver.pjson());
  EXPECT_EQ(first.node_resolver->options().typescript_version, "5.8.3");

  auto folder = first.node_resolver->resolve_package_folder("pkg", dir.path() / "src" / "main.js");
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, dir.path() / "node_modules" / "pkg");
  EXPECT_FALSE(first.node_resolver->resolve_package_folder("nope", dir.path() / "main.js"));
  EXPECT_TRUE(first.node_resolver->in_npm_package(*folder / "index.js"));
  // A package.json read through one services record is cached for the other.
  auto pj = first.pjson->load(*folder / "package.json");
  ASSERT_TRUE(pj && *pj);
  EXPECT_EQ((*pj)->type, "module");
  EXPECT_EQ(second.node_resolver->pjson().cache()->get(*folder / "package.json"), *pj);
  // The second resolver has looked nothing up itself, so this entry can only come from work done
  // through the first record.
  EXPECT_TRUE(second.node_resolver->fs().cache()->get_file_type(*folder));
}

}  // namespace
}  // namespace kelp::runtime::ext::node
