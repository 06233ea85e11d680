// The module loader inside a real runtime instance: what imports evaluate.
#include <gtest/gtest.h>

#include "runtime/ext/extension_list/extension_list.h"
#include "runtime/ext/web_runtime_support.h"
#include "runtime/module_loader/module_loader.h"
#include "runtime/module_loader/package_fixture.h"
#include "runtime/module_loader/server_module.h"
#include "runtime/transpiler/transpile_module.h"
#include "util/whatwg_url.h"

namespace kelp::runtime {
namespace {

using testing::eval_async;
using testing::FileTree;

// Runs imports inside a live runtime and compares what the modules export with literal texts. The
// fixture joins a temporary package tree, a HostModuleLoader rooted at that tree and a runtime
// that uses this loader. Most tests store a module, import it by URL through eval_async() and
// compare the JSON of its `result` export. The last two tests do without the fixture: one holds
// url::normalize() against the runtime's URL class, the other puts the transpiler behind the
// loader.
class LoaderRuntime : public ::testing::Test {
 protected:
  // ASSERT macros return from the enclosing function and cannot be used in a constructor, so a
  // null runtime is not caught here; each test of the fixture starts by asserting rt.
  LoaderRuntime() : tree(testing::sample_packages()) {
    LoaderOptions options;
    // Bare package names are looked up below this directory, so the tree has to be written before
    // the first import; sample_packages() does that while `tree` is constructed.
    options.package_root = tree.root();
    loader = std::make_shared<HostModuleLoader>(options);
    auto list = ext::build_extensions(ext::default_extension_options(), false, [] { return new_module_loader(); });
    rt = testing::make_runtime(std::move(list), loader);
  }
  // Imports `url` (storing `code` there first) and answers JSON of what
  // the module's `result` export holds.
  std::string import_result(const std::string& url, const std::string& code) {
    // The code has to be in the store before the script runs, since the import asks the loader for
    // it. JSON.stringify shapes the answer: an undefined element inside an array comes back as
    // null.
    loader->store_module_code(url, code);
    return eval_async(*rt, "const m = await import(" + js_url(url) + "); return JSON.stringify(m.result);");
  }
  // The URL goes between single quotes as it stands, so it must not contain a single quote, a
  // backslash or a line break.
  static std::string js_url(const std::string& url) { return "'" + url + "'"; }

  // Members are destroyed in reverse order: the runtime goes first, and the directory is deleted
  // last.
  FileTree tree;
  std::shared_ptr<HostModuleLoader> loader;
  std::unique_ptr<Runtime> rt;
};

TEST_F(LoaderRuntime, AddedModuleIsTheOneTheNextImportEvaluates) {
  ASSERT_TRUE(rt);
  const std::string spec = "file:///kelp_internal/page.js";
  add_module_code(*loader, spec, "export const result = 'first';");
  EXPECT_EQ(eval_async(*rt, "return (await import('" + spec + "')).result;"), "first");
  // A new text goes under a new (versioned) specifier, as registrations do.
  add_module_code(*loader, spec + "?v=2", "export const result = 'second';");
  // The query is part of the specifier, so this is a second module with its own evaluation, not
  // the instance that the first import left behind.
  EXPECT_EQ(eval_async(*rt, "return (await import('" + spec + "?v=2')).result;"), "second");
}

TEST_F(LoaderRuntime, ImportsOfEveryForm) {
  ASSERT_TRUE(rt);
  loader->store_module_code("file:///app/dep.js", "export const dep = 'dep';");
  loader->store_module_code("file:///app/lazy.js", "export default 'lazy';");
  loader->store_module_code("file:///kelp_component/Button.js?v=3", "export default 'button';");
  // Ties the bare name 'Button' to a versioned URL. Both the import of 'Button' and
  // import.meta.resolve('Button') below must arrive at it, with the ?v=3 kept.
  loader->record_component_specifier("Button", "file:///kelp_component/Button.js?v=3");
  // The package results show which entry wins. 'exp' has both fields and yields 'exports';
  // 'modonly' names a missing file in exports and yields 'module'; 'cond/feature' yields f.js,
  // from the "/feature" key, not g.js from "./feature". 'idx' names a main file that the tree
  // lacks and yields 'index'. path.extname('/d.v2/f') is empty because the dot belongs to the
  // directory.
  EXPECT_EQ(import_result("file:///app/main.js", R"JS(
import { dep } from './dep.js';
import path from 'node:path';
import { dirname } from 'node:path';
import { from as exp } from 'exp';
import { from as cond } from 'cond';
import { from as feature } from 'cond/feature';
import { from as modonly } from 'modonly';
import { from as idx } from 'idx';
import { from as scoped } from '@scope/pkg';
import { helper } from 'rel';
import button from 'Button';
const lazy = (await import('./lazy.js')).default;
const fromPackage = await import('rel');
export const result = [dep, path.join('/a/', 'b'), dirname('/a'), path.resolve('/a', 'b'), path.extname('/d.v2/f'),
  exp, cond, feature, modonly, idx, scoped, helper, button, lazy, fromPackage.helper,
  import.meta.resolve('./lazy.js'), import.meta.resolve('node:fs'), import.meta.resolve('Button'),
  import.meta.resolve('exp').endsWith('/node_modules/exp/dist/index.js')];
)JS"),
            R"(["dep","/a/b","/","/a/b","","exports","a.mjs","f.js","module","index","pnpm","rel util","button","lazy",)"
            R"("rel util","file:///app/lazy.js","file:///node_builtin/fs.js","file:///kelp_component/Button.js?v=3",true])");
}

TEST_F(LoaderRuntime, FailuresCarryTheirTexts) {
  ASSERT_TRUE(rt);
  // An id recorded as its own specifier gives the loader a bare name with nothing stored under it;
  // the import must end in an error instead of following the mapping round and round.
  loader->record_component_specifier("Self", "Self");
  const std::string probe = R"JS(
const texts = [];
for (const s of ['../functions', 'no-such-package', 'Self', '/abs.js']) {
  try { await import(s); texts.push('loaded ' + s); } catch (e) { texts.push(e.message); }
}
export const result = texts;
)JS";
  // The texts follow the order of the loop. '../functions' is joined to the referrer and then not
  // found, while 'no-such-package' and '/abs.js' fail as URLs without a base. A leading slash is
  // thus not joined to the referrer here.
  EXPECT_EQ(import_result("file:///kelp_component/probe.js", probe),
            R"(["Module not found","Invalid URL: relative URL without a base","Module not found",)"
            R"("Invalid URL: relative URL without a base"])");
}

TEST_F(LoaderRuntime, ReactStubLinksJsxAndKeepsFragmentChildren) {
  ASSERT_TRUE(rt);
  // The third argument of jsx() is the key, and the number 1 comes back as the string "1";
  // jsxDEV() without a key gives null. What createElement() should return depends on whether
  // globalThis.React exists, so the script picks the expected $$typeof at run time.
  EXPECT_EQ(import_result("file:///kelp_component/Jsx.js", R"JS(
import { jsx, jsxs, Fragment } from 'react/jsx-runtime';
import { jsxDEV } from 'react/jsx-dev-runtime';
import React, { createElement, Suspense } from 'react';
const tree = jsxs(Fragment, { children: [jsx('b', { children: 'x' }, 1), 'y'] });
const made = createElement('i', null, 'z');
export const result = [tree.$$typeof === Symbol.for('react.element'), tree.type === Symbol.for('react.fragment'),
  tree.props.children.length, tree.props.children[0].key, tree.props.children[0].props.children,
  jsxDEV('p', {}).key, made.$$typeof === (globalThis.React ? Symbol.for('react.element') : undefined),
  Suspense === (globalThis.React?.Suspense ?? Suspense), typeof React.jsx];
)JS"),
            R"([true,true,2,"1","x",null,true,true,"function"])");
}

TEST_F(LoaderRuntime, FsBridgeWritesAndReadsBytesForReal) {
  ASSERT_TRUE(rt);
  // The path is spliced into the script as a JSON string, which is also a valid JavaScript
  // literal, so special characters in the temporary directory's name do not break the source.
  const std::string dir = (tree.root() / "out").string();
  // The 256 bytes cover each value from 0 to 255, and many of them are not valid UTF-8 in this
  // order, so a detour through text would change the data. code() reports the error's code and
  // whether its message contains a single quote. Reading the directory as a file gives EISDIR,
  // while the two missing paths give ENOENT.
  EXPECT_EQ(import_result("file:///kelp_component/Fs.js", R"JS(
import fs, { readFileSync, writeFileSync, mkdirSync, existsSync, readdirSync } from 'node:fs';
const dir = )JS" + json::to_string(json::Value(dir)) + R"JS(;
mkdirSync(dir + '/deep/er', { recursive: true });
const bytes = new Uint8Array(256).map((_, i) => i);
writeFileSync(dir + '/deep/er/all.bin', bytes);
writeFileSync(dir + '/t.txt', 'text ü');
const back = readFileSync(dir + '/deep/er/all.bin');
const code = (f) => { try { f(); return 'ok'; } catch (e) { return e.code + ' ' + e.message.includes("'"); } };
export const result = [back instanceof Uint8Array, back.length, back.every((b, i) => b === i),
  readFileSync(dir + '/t.txt', 'utf8'), fs.readFileSync(dir + '/t.txt', { encoding: 'utf-8' }),
  existsSync(dir + '/nope'), readdirSync(dir).sort().join(),
  code(() => readFileSync(dir + '/nope')), code(() => readFileSync(dir)), code(() => readdirSync(dir + '/nope')),
  await fs.exists(dir)];
)JS"),
            R"([true,256,true,"text ü","text ü",false,"deep,t.txt","ENOENT true","EISDIR true","ENOENT true",true])");
  // Looks at the disk from C++, so a bridge that only remembered its own writes would not pass.
  EXPECT_TRUE(std::filesystem::is_regular_file(tree.root() / "out/deep/er/all.bin"));
}

TEST_F(LoaderRuntime, ProcessBridgeReadsTheLiveEnvironment) {
  ASSERT_TRUE(rt);
  // Imports are bound before the module body runs, so `env` is already held when the variable is
  // set through globalThis.process; seeing 'set later' shows that it is no snapshot. The promise
  // callback is queued before nextTick(), yet 'tick' must come first. The 5 ms timer lets both
  // callbacks run before `order` is read.
  EXPECT_EQ(import_result("file:///kelp_component/Proc.js", R"JS(
import process, { env, argv, platform, cwd, nextTick } from 'node:process';
globalThis.process.env.KELP_LOADER_PROBE = 'set later';
const order = [];
Promise.resolve().then(() => order.push('promise'));
nextTick((x) => order.push(x), 'tick');
await new Promise((r) => setTimeout(r, 5));
export const result = [env.KELP_LOADER_PROBE, 'KELP_LOADER_PROBE' in env, env.KELP_NO_SUCH_VAR,
  'KELP_NO_SUCH_VAR' in env, Object.keys(env).includes('KELP_LOADER_PROBE'), argv, platform,
  cwd() === Kelp.cwd(), typeof process.nextTick, order.join()];
)JS"),
            R"(["set later",true,null,false,true,["node"],"linux",true,"function","tick,promise"])");
}

TEST_F(LoaderRuntime, OddNamesStayData) {
  ASSERT_TRUE(rt);
  // The doubled backslashes leave the escapes for JavaScript to decode, so the imported specifier
  // holds a real double quote and a U+2028 line separator. If a module generated for such a name
  // pasted it in as source, the quote could end a string there and the assignment would run.
  const std::string odd = "x\\u0022);globalThis.pwned=1;//\\u2028";
  // For the five prefixes the import must succeed with an object as default export, and typeof
  // globalThis.pwned must still be "undefined" afterwards.
  EXPECT_EQ(eval_async(*rt, R"JS(
const names = [];
for (const base of ['file:///kelp_component/', 'file:///kelp_internal/', 'file:///kelp_internal/load_',
                    'file:///node_modules/', 'node:']) {
  const m = await import(base + ')JS" + odd + R"JS(' + '.js');
  names.push(typeof m.default === 'object');
}
return JSON.stringify([names, typeof globalThis.pwned]);
)JS"),
            R"([[true,true,true,true,true],"undefined"])");
}

TEST_F(LoaderRuntime, WrappedScriptsParseWhateverTheirName) {
  ASSERT_TRUE(rt);
  // The published value is found under the full name, directory and extension included, while the
  // code declares an identifier derived from it: 'pages/my-card.js' goes with my_card, 'class.js'
  // with _class because class is reserved, and '9lives.js' with _9lives because an identifier
  // cannot start with a digit. The last case declares nothing and expects null.
  struct Case {
    const char* name;
    const char* code;
    const char* published;  // JSON of globalThis[name] after registration
  } cases[] = {
      {"pages/my-card.js", "function my_card() { return 1; }", "\"function\""},
      {"class.js", "const _class = 'value';", "\"value\""},
      {"9lives.js", "var _9lives = 9;", "9"},
      {"odd\"]=1;//\u2028.js", "1;", "null"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh specifier per case, because importing one again would return the module already
    // evaluated for it.
    const std::string spec = "file:///kelp_internal/wrapped" + std::to_string(n++) + ".js";
    add_module_code(*loader, spec, wrap_server_module(c.code, c.name));
    // Serialised as JSON so that the quote in the last name stays inside the string when it is put
    // between the brackets below.
    const std::string name_literal = json::to_string(json::Value(c.name));
    // Importing alone is not the whole path: __kelp_register() is called before the global is
    // read. Functions have no JSON form, so they are reported as the word 'function', and a
    // missing value becomes null.
    EXPECT_EQ(eval_async(*rt, "const m = await import('" + spec + "'); m.__kelp_register(); const v = globalThis[" +
                                  name_literal + "]; return JSON.stringify(typeof v === 'function' ? 'function' : v ?? null);"),
              c.published)
        << c.name;
  }
}

// Texts the loader serialises agree with the URL global.
TEST(UrlAgreement, LoaderShapesMatchTheUrlGlobal) {
  const std::vector<std::string> inputs = {
      "file:///kelp_component/Card.js",
      "file:///kelp_component/Card.js?v=1700000000000",
      "file:///kelp_component/My Card.js",
      "file:///kelp_component/a/../b/./c.js",
      "file:///kelp_component/%2e%2E/x.js",
      "file:///kelp_component/ü.js?q=ä#frag ment",
      "file:///kelp_component/x\"<>`{}^|.js",
      "file://localhost/etc/x.js",
      "file:///C:/app/node_modules/lib/index.js",
      "file:///C|/app/x.js",
      "file://C:/app/x.js",
      "file:\\\\server\\share\\x.js",
      "file:/kelp_internal/page.js",
      "FILE:///Upper.js",
      "file:///node_builtin/fs.js",
      "file:///a/b/..",
      "file:///a/b/.",
      "node:fs",
      "node:worker_threads",
      "node:fs/promises",
      "node:x\"y'z",
      "ext:kelp/kelp.js",
      "data:text/javascript,export default 1",
      "https://Example.COM:443/a/./b/../c d.js?x='1'#h",
      "http://example.com:8080",
      "http://127.1/x",
      "http://0x7f.0.0.1/",
      "http://[::1]:80/",
      "http://[2001:db8:0:0:1:0:0:1]/",
      "ws://user:pa ss@host/p",
      "foo://Host/Path?q#f",
      "foo:/a/../b",
      "foo://h",
      "  https://trim.me/\t\n ",
      "/abs.js",
      "bare",
      "",
      "http://a b/",
      "http://host:99999/",
      "http:///",
      "https://exa%41mple.com/",
      "https://[::1/",
      "https://1.2.3.4.5/",
      "file:///kelp_component/50%.js?v=1#x",
      "file:///kelp_component/a\\b.js",
      "file://server/share/x.js",
      "file:///C:/../../x.js",
      "file:///kelp_component/Card.js?v=1?v=2",
      "file:///kelp_internal/load_%2e%2e.js",
      "node:/x/../y",
      "blob:https://a.com/uuid",
      "javascript:alert(1)",
      "http://EXAMPLE.com./%7Euser/",
      "http://user@/x",
      "http://:80/",
  };
  auto rt = testing::make_web_runtime();
  ASSERT_TRUE(rt);
  json::Array list;
  for (const auto& input : inputs) list.emplace_back(input);
  // The inputs go over as one JSON array and the answers come back in the same order, with null
  // where the URL constructor throws.
  const std::string js = eval_async(*rt, "const inputs = " + json::to_string(json::Value(list)) +
                                             "; return JSON.stringify(inputs.map((u) => { try { return new URL(u).href; }"
                                             " catch { return null; } }));");
  auto parsed = json::parse(js);
  ASSERT_TRUE(parsed && parsed.value().is_array()) << js;
  const auto& hrefs = parsed.value().get_array();
  // Fatal, because the loop below indexes hrefs by the position in inputs.
  ASSERT_EQ(hrefs.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = url::normalize(inputs[i]);
    const json::Value expected = hrefs[i];
    // A failed normalize() is turned into null as well, so both sides must agree on which inputs
    // are invalid, not just on the text of the valid ones.
    EXPECT_EQ(ours ? json::Value(ours.value()) : json::Value(nullptr), expected)
        << "input: " << inputs[i] << (ours ? "" : " (" + ours.error() + ")");
  }
}

}  // namespace
}  // namespace kelp::runtime

namespace kelp::runtime {
namespace {

// The loader the host builds: stored TSX goes through the real transpiler and
// links against the React stub.
TEST(LoaderTranspiles, StoredTsxLinksAndRuns) {
  LoaderOptions options;
  // The transpiler is handed in as a hook; the module below contains types and JSX, which the
  // engine cannot parse as they are.
  options.transpile = transpile_module_text;
  auto loader = std::make_shared<HostModuleLoader>(options);
  auto list = ext::build_extensions(ext::default_extension_options(), false, [] { return new_module_loader(); });
  auto rt = testing::make_runtime(std::move(list), loader);
  ASSERT_TRUE(rt);
  loader->store_module_code("file:///kelp_component/Badge.tsx", R"TSX(
type Props = { label: string; count?: number };
export default function Badge({ label, count = 0 }: Props) {
  return <><b key="k">{label}</b>{count}</>;
}
)TSX");
  // `count` is not passed, so its default 0 must appear as the second child instead of being
  // dropped as a falsy value. The [].concat() accepts the children of <b> both as a single value
  // and as an array.
  EXPECT_EQ(eval_async(*rt, R"JS(
const { default: Badge } = await import('file:///kelp_component/Badge.tsx');
const el = Badge({ label: 'hi' });
return JSON.stringify([el.type === Symbol.for("react.fragment"), [].concat(el.props.children[0].props.children)[0],
                       el.props.children[1]]);
)JS"),
            R"([true,"hi",0])");
}

}  // namespace
}  // namespace kelp::runtime
