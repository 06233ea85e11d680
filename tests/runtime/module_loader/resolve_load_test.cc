// Resolution, loading and package lookup of the module loader, without a
// runtime instance.
#include <gtest/gtest.h>

#include "runtime/module_loader/module_loader.h"
#include "runtime/module_loader/package_fixture.h"
#include "runtime/module_loader/server_module.h"

namespace kelp::runtime {
namespace {

using testing::FileTree;

// Answers the resolved URL, or the error text behind "ERR ". The prefix keeps a failure from being
// mistaken for a URL when the two are compared as text.
std::string resolved(HostModuleLoader& loader, std::string_view specifier, std::string_view referrer,
                     ResolutionKind kind = ResolutionKind::Import) {
  auto r = loader.resolve(specifier, referrer, kind);
  return r ? r.value() : "ERR " + r.error().message;
}

// Keeps just the code of a loaded module and drops the rest of the result. Failures carry the same
// "ERR " mark as in resolved(), so one table can mix served text and errors.
std::string loaded(HostModuleLoader& loader, std::string_view url) {
  auto r = loader.load(url, std::nullopt, false);
  return r ? r.value().code : "ERR " + r.error().message;
}

// Points package lookup at the temporary tree and leaves the other options at their defaults. No
// transpiler is set, which is why the TypeScript rows in TestsInOrder expect an error.
LoaderOptions in(const FileTree& tree) {
  LoaderOptions o;
  o.package_root = tree.root();
  return o;
}

TEST(ModuleResolution, RulesInOrder) {
  FileTree tree(testing::sample_packages());
  // The "main" value has no extension while the file written next is entry.ts, so the expected URL
  // can be reached only if the lookup tries extensions.
  tree.write("node_modules/mainfile/package.json", R"({"main": "lib/entry"})");
  tree.write("node_modules/mainfile/lib/entry.ts", "export const from = 'main';");
  HostModuleLoader loader(in(tree));
  // Both ids are in place before the first row runs. The "../functions" row needs "functions" and
  // "index" to stay unregistered here, because either one would give it a target, as
  // PackageFilesServerFunctionsAndBounds shows.
  loader.record_component_specifier("Button", "file:///kelp_component/Button.js?v=7");
  loader.record_component_specifier("react", "file:///kelp_component/react.js");
  // The referrer for all rows. Relative specifiers replace its last segment: "./b.js" gives
  // /kelp_component/b.js, and "../b.js" also drops kelp_component and gives /b.js.
  const std::string a = "file:///kelp_component/a.js";
  const std::string no_base = "ERR Invalid URL: relative URL without a base";
  struct Case {
    const char* specifier;
    std::string expected;
  } cases[] = {
      {"./b.js", "file:///kelp_component/b.js"},
      {"../b.js", "file:///b.js"},
      {"./b", "file:///kelp_component/b"},
      {"./sub/../c d.js", "file:///kelp_component/c%20d.js"},
      {"file:///x/./y.js", "file:///x/y.js"},
      {"node:fs", "file:///node_builtin/fs.js"},
      {"node:node:fs", "file:///node_builtin/fs.js"},
      {"node:worker_threads", "node:worker_threads"},
      {"Button", "file:///kelp_component/Button.js?v=7"},
      {"react", "file:///kelp_component/react.js"},  // a registered id wins over the React rule
      {"react/jsx-runtime", "file:///node_modules/react/esm/react.development.js"},
      {"HTTPS://Example.com:443/a/../m.js", "https://example.com/m.js"},
      {"/abs.js", no_base},
      {"no-such-package", no_base},
      {"data:text/javascript,export default 1", "data:text/javascript,export default 1"},
      {"exp", tree.url("node_modules/exp/dist/index.js")},
      {"modonly", tree.url("node_modules/modonly/esm/index.js")},
      {"cond", tree.url("node_modules/cond/a.mjs")},
      {"cond/feature", tree.url("node_modules/cond/f.js")},
      {"idx", tree.url("node_modules/idx/index.js")},
      // A package directory names its "main" file (extension added); one
      // whose "main" is missing is a missing module.
      {"mainfile", tree.url("node_modules/mainfile/lib/entry.ts")},
      {"mainonly", "ERR Module not found"},
      {"@scope/pkg", tree.url("node_modules/.pnpm/@scope+pkg@1.2.3/node_modules/@scope/pkg/index.mjs")},
      {"../functions", "ERR Module not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved(loader, c.specifier, a), c.expected) << c.specifier;
  // "react/jsx-runtime" is no id, so the React rule applies to it.
}

TEST(ModuleResolution, DirectoriesOnDiskResolveToTheirEntryFile) {
  // Each directory under app/lib is one way to find an entry file: a lone index, two competing
  // ones where .tsx must win over .js, a package.json, and a directory with nothing usable, which
  // must fail.
  FileTree tree({{"app/page.ts", ""},
                 {"app/lib/text/index.ts", ""},
                 {"app/lib/both/index.tsx", ""},
                 {"app/lib/both/index.js", ""},
                 {"app/lib/pkg/package.json", R"({"main": "src"})"},
                 {"app/lib/pkg/src/index.jsx", ""},
                 {"app/lib/none/README", ""}});
  HostModuleLoader loader(in(tree));
  const std::string page = tree.url("app/page.ts");
  EXPECT_EQ(resolved(loader, "./lib/text", page), tree.url("app/lib/text/index.ts"));
  EXPECT_EQ(resolved(loader, "./lib/both", page), tree.url("app/lib/both/index.tsx"));
  // This takes two steps: "main" names src, which is itself a directory, so the index search has
  // to run again inside it to reach index.jsx.
  EXPECT_EQ(resolved(loader, "./lib/pkg", page), tree.url("app/lib/pkg/src/index.jsx"));
  // A full file URL that names a directory gets the same treatment as a relative specifier.
  EXPECT_EQ(resolved(loader, tree.url("app/lib/text"), page), tree.url("app/lib/text/index.ts"));
  EXPECT_EQ(resolved(loader, "./lib/none", page), "ERR Module not found");
  // Files resolve as before: no extension is added.
  EXPECT_EQ(resolved(loader, "./lib/text/index", page), tree.url("app/lib/text/index"));
}

TEST(ModuleResolution, PackageFilesServerFunctionsAndBounds) {
  FileTree tree(testing::sample_packages());
  HostModuleLoader loader(in(tree));
  // This referrer lies outside the temporary tree, so the answer has to come from joining the
  // URLs: index.js is replaced by util.js for both kinds of import.
  const std::string lib = "file:///C:/app/node_modules/lib/index.js";
  for (auto kind : {ResolutionKind::Import, ResolutionKind::DynamicImport})
    EXPECT_EQ(resolved(loader, "./util.js", lib, kind), "file:///C:/app/node_modules/lib/util.js");
  // A dynamic import inside an installed package is found on disk.
  EXPECT_EQ(resolved(loader, "./util.js", tree.url("node_modules/rel/index.js"), ResolutionKind::DynamicImport),
            tree.url("node_modules/rel/util.js"));

  // The order of the two registrations matters. With "index" alone, "../functions" falls back to
  // it; once "functions" is registered too, that id takes precedence.
  loader.record_component_specifier("index", "file:///kelp_component/index.js");
  EXPECT_EQ(resolved(loader, "../functions", "file:///kelp_component/a.js"), "file:///kelp_component/index.js");
  loader.record_component_specifier("functions", "file:///kelp_component/functions.js");
  EXPECT_EQ(resolved(loader, "../functions", "file:///kelp_component/a.js"), "file:///kelp_component/functions.js");

  // Ids that name themselves or each other end with an error.
  loader.record_component_specifier("Loop", "Loop");
  // A registered value may itself be an id, so A leads to B and B back to A. Without a bound on
  // these steps the lookup would not end.
  loader.record_component_specifier("A", "B");
  loader.record_component_specifier("B", "A");
  EXPECT_EQ(resolved(loader, "Loop", "file:///x.js"), "ERR Module not found");
  EXPECT_EQ(resolved(loader, "A", "file:///x.js"), "ERR Module not found");
}

TEST(ModuleResolution, BarePackageAnswersAreCached) {
  FileTree tree(testing::sample_packages());
  HostModuleLoader loader(in(tree));
  const std::string first = resolved(loader, "exp", "file:///x.js");
  // With the package gone from disk, the second lookup can repeat the first answer only from the
  // loader's memory. A package changed on disk is therefore not noticed by a loader that has
  // already resolved it.
  std::filesystem::remove_all(tree.root() / "node_modules/exp");
  EXPECT_EQ(resolved(loader, "exp", "file:///x.js"), first);
}

TEST(ModuleLoading, TestsInOrder) {
  FileTree tree(testing::sample_packages());
  // This module exists on disk and is not stored in the loader, so its row shows that code read
  // from disk reaches the transpile step as stored code does.
  tree.write("app/page.tsx", "const x: number = 1;");
  HostModuleLoader loader(in(tree));
  loader.store_module_code("file:///kelp_component/T.tsx", "let a: number = 1;");
  // With a query after .tsx the stored text is served unchanged, while T.tsx without one is sent
  // to the transpiler and fails.
  loader.store_module_code("file:///kelp_component/V.tsx?v=3", "versioned");
  // Stored without a query and requested as P.js?v=9: the lookup may drop the query from the
  // request. The reverse does not hold, so the copy stored as Card.js?v=1 must not answer for
  // Card.js, which gets a generated stub.
  loader.store_module_code("file:///kelp_component/P.js", "plain");
  loader.store_module_code("file:///kelp_component/CardList.js", "card list");
  loader.store_module_code("file:///kelp_component/Card.js?v=1", "stale card");
  loader.store_module_code("file:///kelp_component/server_functions.js", "server functions");
  // The request for my_functions.js is answered with the code this id points to, although nothing
  // is stored under the requested URL.
  loader.record_component_specifier("functions", "file:///kelp_component/server_functions.js");

  struct Case {
    std::string url;
    std::string expected_start;  // the served text starts with this
  } cases[] = {
      {"file:///kelp_component/T.tsx",
       "ERR Failed to transpile TypeScript module 'file:///kelp_component/T.tsx': no transpiler is installed"},
      {"file:///kelp_component/V.tsx?v=3", "versioned"},
      {"file:///kelp_component/P.js?v=9", "plain"},
      {"node:fs", "\n// ESM-compatible bridge for node:fs"},
      {"file:///node_builtin/fs.js", "\n// ESM-compatible bridge for node:fs"},
      {"node:fs/promises", "\n// ESM-compatible stub for node:\"fs/promises\""},
      {"file:///node_builtin/os.js", "\n// ESM-compatible stub for node:\"os\""},
      {"file:///kelp_internal/load_load_Card.js", "\n// Auto-generated loader stub for \"Card\""},
      {"file:///kelp_internal/helper.js", "\n// Dynamic fallback module for: \"helper\""},
      // Named by its URL, as the transpiler needs.
      {tree.url("app/page.tsx"),
       "ERR Failed to transpile TypeScript module '" + tree.url("app/page.tsx") + "': no transpiler is installed"},
      {"file:///node_modules/react/index.js", "\n// React stub"},
      {"file:///node_modules/react-dom/index.js", "\n// Generic fallback stub for node module: \"react-dom/index.js\""},
      {"file:///node_modules/reactive/x.js", "\n// Generic fallback stub for node module: \"reactive/x.js\""},
      {"file:///somewhere/node_modules/exp/ignored.js", "export const from = 'exports';"},
      // Exact lookups: "Card" finds neither CardList nor a versioned copy.
      {"file:///kelp_component/Card.js", "\n// Auto-generated stub for component: \"Card\""},
      {"file:///kelp_component/my_functions.js", "server functions"},
      {"https://example.com/m.js", "ERR Module not found"},
  };
  // Generated stubs are compared by their opening text, so their bodies can change without
  // touching this table. The whole text is printed on failure.
  for (const auto& c : cases) {
    const std::string text = loaded(loader, c.url);
    EXPECT_TRUE(text.starts_with(c.expected_start)) << c.url << "\n" << text;
  }

  // A loader with no stored code and no "functions" id fails on the same URL, which shows that the
  // answer above came from the registration and not from a general fallback.
  HostModuleLoader bare(in(tree));
  EXPECT_EQ(loaded(bare, "file:///kelp_component/my_functions.js"), "ERR Module not found");
}

TEST(ModuleLoading, TranspilerPlugsIn) {
  LoaderOptions options;
  options.transpile = [](std::string_view name, std::string_view code) -> Result<std::string, std::string> {
    if (code.find("bad") != std::string_view::npos) return Err(std::string("Unexpected token"));
    return "/* " + std::string(name) + " */";
  };
  HostModuleLoader loader(std::move(options));
  loader.store_module_code("file:///kelp_component/A.jsx", "<div/>");
  loader.store_module_code("file:///kelp_component/B.jsx", "bad");
  EXPECT_EQ(loaded(loader, "file:///kelp_component/A.jsx"), "/* file:///kelp_component/A.jsx */");
  // The loader wraps the transpiler's own message with the language and the URL. A .jsx module is
  // reported as JSX, where the .tsx rows in TestsInOrder say TypeScript.
  EXPECT_EQ(loaded(loader, "file:///kelp_component/B.jsx"),
            "ERR Failed to transpile JSX module 'file:///kelp_component/B.jsx': Unexpected token");
}

TEST(ModuleLoading, AddedCodeIsVisibleAtOnce) {
  HostModuleLoader loader;
  const std::string internal = "file:///kelp_internal/page.js";
  add_module_code(loader, internal, "export default 1;");
  EXPECT_EQ(loaded(loader, internal), "export default 1;");
  // Adding under the same URL must replace the first text. If an earlier load were remembered past
  // this call, the next check would still see "export default 1;".
  add_module_code(loader, internal, "export default 2;");
  EXPECT_EQ(loaded(loader, internal), "export default 2;");
  // Adding code under /kelp_internal/ also leaves a status record in the value cache, keyed by the
  // URL. The component URL at the end of this test gets no such record.
  auto record = loader.get_cached_value(internal);
  ASSERT_TRUE(record && record->is_object());
  EXPECT_EQ(record->at("status"), "module_added");
  EXPECT_EQ(record->at("specifier"), json::Value(internal));
  EXPECT_GT(record->at("timestamp").as_int64(), 0);

  add_module_code(loader, "file:///kelp_component/x.js", "x");
  EXPECT_FALSE(loader.get_cached_value("file:///kelp_component/x.js"));
}

}  // namespace
}  // namespace kelp::runtime
