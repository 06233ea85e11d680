// Web Storage: the Storage interface over both areas, local storage
// surviving a new runtime instance, and the quota.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/ext/web_runtime_support.h"
#include "runtime/ext/webstorage/webstorage_ops.h"

namespace kelp::runtime {
namespace {

using testing::eval;

// start() can be called several times in one test, and each runtime it returns uses the same
// directory; that is how the tests model a restart or two instances side by side.
class WebStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs and neighbouring tests in separate
    // directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("kelp_webstorage_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a crashed earlier run may have left a directory with this name.
    std::filesystem::remove_all(dir_);
    options_.webstorage_dir = dir_;
  }
  // Runs after the test body has returned, so runtimes held in its local variables are already
  // destroyed when the files go.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Runtime> start() { return testing::make_web_runtime(options_); }

  std::filesystem::path dir_;
  ext::ExtensionOptions options_ = ext::default_extension_options();
};

TEST_F(WebStorage, StorageInterfaceOnBothAreas) {
  auto rt = start();
  ASSERT_NE(rt, nullptr);
  struct Case {
    const char* body;  // a function body with `s` bound to the cleared area
    const char* expected;
  };
  // Results are arrays turned into text, where null and undefined leave an empty field: [2, '1',
  // 'string', null] reads "2,1,string,". In the second case, setting b again changes its value but
  // not its place, so key(0) is still b.
  const Case cases[] = {
      {"s.setItem('a', 1); s.setItem('b', 'two'); return [s.length, s.getItem('a'), typeof s.getItem('a'), s.getItem('x')]",
       "2,1,string,"},
      {"s.setItem('b', 1); s.setItem('a', 2); s.setItem('b', 3); return [s.key(0), s.key(1), s.key(2), s.key(-1)]",
       "b,a,,"},
      {"s.setItem('a', 1); s.removeItem('a'); s.removeItem('none'); return [s.length, s.getItem('a')]", "0,"},
      {"s.setItem('a', 1); s.setItem('b', 2); s.clear(); return s.length", "0"},
      // Named properties are items; interface names keep their meaning.
      {"s.foo = 42; s.length = 'L'; return [s.getItem('foo'), s.foo, s.getItem('length'), typeof s.length, s.nothing]",
       "42,42,L,number,"},
      {"s.x = 1; s.y = 2; delete s.x; return [Object.keys(s).join('|'), 'y' in s, 'x' in s, 'getItem' in s]",
       "y,true,false,true"},
      {"s.setItem(null, undefined); return [s.getItem('null'), s['null']]", "undefined,undefined"},
      // Strings round-trip exactly, unpaired surrogates and NUL included.
      {"const v = 'a\\ud800b\\u0000c\\u{1f600}'; s.setItem(v, v); return s.getItem(v) === v && s.key(0) === v", "true"},
      {"return [s instanceof Storage, Object.prototype.toString.call(s), typeof s.getItem]",
       "true,[object Storage],function"},
      {"try { s.setItem('only'); return 'no error'; } catch (e) { return e.name; }", "TypeError"},
  };
  for (const char* area : {"sessionStorage", "localStorage"}) {
    for (const auto& c : cases) {
      // The function wrapper keeps `s` local; all cases run in one runtime, and a repeated
      // top-level `const s` would clash. clear() removes what the previous case stored.
      const std::string code = std::string("(() => { const s = ") + area + "; s.clear(); " + c.body + " })()";
      EXPECT_EQ(eval(*rt, code), c.expected) << area << ": " << c.body;
    }
  }
  EXPECT_EQ(eval(*rt, "try { new Storage(); 'constructed' } catch (e) { e.name }"), "TypeError");
  EXPECT_EQ(eval(*rt, "sessionStorage === sessionStorage && localStorage !== sessionStorage"), "true");
}

// The inner block destroys the first runtime before the second starts, so 'kept' can only come
// from disk. The final length of 1 shows that the session item did not leak into the local area.
TEST_F(WebStorage, LocalStorageSurvivesANewInstanceSessionStorageDoesNot) {
  {
    auto rt = start();
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(eval(*rt, "localStorage.setItem('kept', 'yes'); sessionStorage.setItem('gone', 'yes'); 'ok'"), "ok");
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / "localstorage.sqlite3"));
  auto rt = start();
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(eval(*rt, "[localStorage.getItem('kept'), sessionStorage.getItem('gone'), localStorage.length]"), "yes,,1");
}

// Both runtimes are alive at once, so b must see a's write without a restart.
TEST_F(WebStorage, TwoInstancesShareLocalStorage) {
  auto a = start();
  auto b = start();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  eval(*a, "localStorage.setItem('k', 'from a'); sessionStorage.setItem('k', 'a only')");
  EXPECT_EQ(eval(*b, "[localStorage.getItem('k'), sessionStorage.getItem('k')]"), "from a,");
}

TEST_F(WebStorage, QuotaExceededIsADomExceptionAndKeepsTheArea) {
  auto rt = start();
  ASSERT_NE(rt, nullptr);
  // 10 MiB per area at two bytes per code unit: 5 Mi code units.
  for (const char* area : {"sessionStorage", "localStorage"}) {
    const std::string s = area;
    EXPECT_EQ(eval(*rt, s + ".setItem('a', 'x'.repeat(4 * 1024 * 1024)); 'ok'"), "ok") << area;
    // Keys count too: 'a' takes 1 + 4194304 units and 'b' would add 1 + 1048576, in all 5242882,
    // two over the limit of 5242880. The values alone would just fit.
    EXPECT_EQ(eval(*rt, "try { " + s + ".setItem('b', 'y'.repeat(1024 * 1024)); 'stored' } "
                        "catch (e) { [e instanceof DOMException, e.name, e.code].join() }"),
              "true,QuotaExceededError,22")
        << area;
    // The refused write must leave nothing behind: b is absent and a is whole.
    EXPECT_EQ(eval(*rt, "[" + s + ".getItem('b'), " + s + ".getItem('a').length, " + s + ".length]"), ",4194304,1")
        << area;
    // Replacing a value counts only the new one.
    EXPECT_EQ(eval(*rt, s + ".a = 'z'.repeat(5 * 1024 * 1024 - 1); " + s + ".getItem('a')[0]"), "z") << area;
    // The replaced a now fills the area exactly, 1 + 5242879 units, so even a one-letter item is
    // refused.
    EXPECT_EQ(eval(*rt, "try { " + s + ".b = 'y'; 'stored' } catch (e) { e.name }"), "QuotaExceededError") << area;
  }
}

TEST(WebStoragePath, DefaultsToADataDirectoryOfTheWorkingDirectory) {
  EXPECT_EQ(ext::local_storage_path(std::nullopt),
            std::filesystem::current_path() / ".kelp_data" / "localstorage.sqlite3");
  // A given directory is used directly, without the .kelp_data level of the default.
  EXPECT_EQ(ext::local_storage_path(std::filesystem::path("/data")), std::filesystem::path("/data/localstorage.sqlite3"));
}

}  // namespace
}  // namespace kelp::runtime
