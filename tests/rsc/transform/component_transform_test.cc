// Transformed sources are loaded as modules into a runtime instance with a
// test-local React and rendered to text there.
#include <gtest/gtest.h>

#include "rsc/transform/component_hash.h"
#include "rsc/transform/component_transform.h"
#include "runtime/host/host_test_support.h"
#include "runtime/runtime_test_support.h"

namespace kelp::rsc {
namespace {

using runtime::testing::eval;
using runtime::testing::run_loop;

// Waits for the asynchronous transform, so a test can use its result like that of a plain call. A
// defaulted options object is a temporary that lives until the caller's full expression ends.
Result<std::string, ServerError> transformed(std::string_view source, std::string_view id,
                                             const TransformOptions& options = {}) {
  return runtime::testing::await_on_test_thread(
      transform_component_source(std::string(source), std::string(id), options));
}

// Elements are objects with type and props, the shape kRender reads. A lone child is stored bare
// and several as an array; with no children, props.children becomes undefined even if props
// carried one. Fragment and Suspense are plain strings that kRender compares by value, and cache
// returns its argument, so nothing is memoised here.
constexpr std::string_view kReact = R"JS(
export const Fragment = "Fragment";
export const Suspense = "Suspense";
export function createElement(type, props, ...children) {
  return { type, props: { ...props, children: children.length > 1 ? children : children[0] } };
}
export function cache(f) { return f; }
export function use(value) { return value; }
export default { createElement, Fragment, Suspense };
)JS";

// Children arrive inside props, so jsxs can be the same function as jsx. The Fragment string must
// equal the one in kReact, because kRender knows fragments by that text.
constexpr std::string_view kJsxRuntime = R"JS(
export const Fragment = "Fragment";
export function jsx(type, props, key) { return { type, key: key === undefined ? null : key, props }; }
export const jsxs = jsx;
)JS";

// Renders an element tree to markup; function and class components are called.
constexpr std::string_view kRender = R"JS(
globalThis.render = async function render(node) {
  node = await node;
  if (node === null || node === undefined || typeof node === "boolean") return "";
  if (Array.isArray(node)) return (await Promise.all(node.map(render))).join("");
  if (typeof node !== "object") return String(node);
  const { type, props } = node;
  if (typeof type === "function")
    return render(type.prototype && type.prototype.render ? new type(props).render() : type(props));
  const children = await render(props.children);
  if (type === "Fragment" || type === "Suspense") return children;
  return "<" + type + ">" + children + "</" + type + ">";
};
)JS";

// Bare "react" specifiers map to the test modules.
class TestLoader : public runtime::MemoryLoader {
 public:
  // The two names must match exactly. Other specifiers, such as './fn' seen from c/reexport, go to
  // MemoryLoader with their referrer, which is how one stored component finds another. The two
  // URLs have to be those that SetUp stores.
  Result<std::string, runtime::LoaderError> resolve(std::string_view specifier, std::string_view referrer,
                                                    runtime::ResolutionKind kind) override {
    if (specifier == "react") return std::string("file:///test/react.js");
    if (specifier == "react/jsx-runtime") return std::string("file:///test/jsx-runtime.js");
    return MemoryLoader::resolve(specifier, referrer, kind);
  }
};

class ComponentTransform : public ::testing::Test {
 protected:
  void SetUp() override {
    loader = std::make_shared<TestLoader>();
    loader->store_module_code("file:///test/react.js", kReact);
    loader->store_module_code("file:///test/jsx-runtime.js", kJsxRuntime);
    rt = runtime::testing::make_runtime({}, loader);
    ASSERT_TRUE(rt);
    ASSERT_EQ(eval(*rt, std::string(kRender) + "\n'ready'"), "ready");
  }

  // The version goes into a query, so 'c/re' with version 2 ends in c/re?v=2. A new version means
  // a new URL and so a new module, which is needed to evaluate an id again.
  static std::string url_of(std::string_view id, std::string_view version = "") {
    std::string url = "file:///kelp_component/" + std::string(id);
    if (!version.empty()) url += "?v=" + std::string(version);
    return url;
  }

  // Transforms, stores and evaluates; "" on success, else the failure.
  std::string load(std::string_view id, std::string_view source, TransformOptions options = {},
                   std::string_view version = "") {
    auto code = transformed(source, id, options);
    if (!code) return code.error().display();
    loader->store_module_code(url_of(id, version), *code);
    auto module = rt->load_side_module(url_of(id, version));
    // Link failures carry the generated code as well, so that a failing assertion shows what the
    // runtime was given.
    if (!module) return module.error().display() + "\n" + *code;
    auto evaluated = runtime::run_blocking(*rt, rt->evaluate_module(*module));
    return evaluated ? "" : evaluated.error().display();
  }

  // The settled value of an async expression, as text.
  std::string settle(std::string_view expression) {
    // The async arrow lets the expression use await and turns a throw into a rejection. Both
    // outcomes end as text in __out, and the trailing literal is what eval returns if the script
    // itself compiled and ran.
    auto started = eval(*rt, "(async () => (" + std::string(expression) + "))().then(v => globalThis.__out = String(v), "
                             "e => globalThis.__out = 'THROW ' + e); 'started'");
    // Another text means the script did not get that far, for instance on a syntax error in the
    // expression. It becomes the result that the test compares.
    if (started != "started") return started;
    if (auto failure = run_loop(*rt); !failure.empty()) return failure;
    return eval(*rt, "globalThis.__out");
  }

  std::shared_ptr<TestLoader> loader;
  std::unique_ptr<runtime::Runtime> rt;
};

// The cases share one runtime and their order counts: c/reexport imports './fn', which has to be
// stored under c/fn by the first case.
TEST_F(ComponentTransform, SourcesRegisterAndRender) {
  struct Case {
    // check is an expression for settle(), with $KEY standing for the registration key of id. Some
    // checks append a boolean to the markup, hence expected texts such as '<b>k</b>true'.
    std::string_view name, id, source, check, expected;
  };
  // In c/tpl, n is 5: the pieces are "It's 5", '1 end', 'a|b2' and '{braces}', joined without
  // gaps. In c/logic, 2 === 1 || 0 gives 0, !1 || 0 gives 0, and the count of 0 is itself printed,
  // since kRender drops null, undefined and booleans but not numbers. In c/two neither export is
  // the main one, so nothing is put under the id and __kelp_main_export holds both functions by
  // name.
  const Case cases[] = {
      {"function default", "c/fn",
       "export default function Counter({ n }: { n: number }) { return <div>{n}</div>; }",
       "render(globalThis['c/fn']({ n: 3 }))", "<div>3</div>"},
      {"async arrow default kept as the module's default", "c/async",
       "export default async (props: { name: string }) => <p>{props.name}</p>;",
       "import('file:///kelp_component/c/async').then(async m => m.default === globalThis['c/async'] && "
       "m.__kelp_main_export === m.default && await render(m.default({ name: 'x' })))",
       "<p>x</p>"},
      {"anonymous function and class defaults", "c/anon",
       "export default class { constructor(p) { this.p = p; } render() { return <b>{this.p.t}</b>; } }",
       "render({ type: globalThis['c/anon'], props: { t: 'k' } }).then(html => "
       "html + (globalThis.__rsc_functions['fn_$c/anon'] === globalThis['c/anon']))",
       "<b>k</b>true"},
      {"export as default beside a named export", "c/asdefault",
       "function Card() { return <i>card</i>; }\nexport const helper = 1;\nexport { Card as default };",
       "render(globalThis.$KEY({}))", "<i>card</i>"},
      {"default passed on from another component", "c/reexport", "export { default } from './fn';",
       "render(globalThis['c/reexport']({ n: 4 }))", "<div>4</div>"},
      {"single named export", "c/named",
       "export function Widget() { return <span>w</span>; }",
       "import('file:///kelp_component/c/named').then(async m => (await render(globalThis['c/named']({}))) + "
       "(m.__registry_proxy.Widget === m.Widget && m.__registry_proxy.missing === undefined && m.__kelp_register()))",
       "<span>w</span>true"},
      {"two named exports", "c/two",
       "export const a = () => <a/>;\nexport function b() { return <b/>; }",
       "import('file:///kelp_component/c/two').then(m => globalThis['c/two'] === undefined && "
       "Object.keys(m.__kelp_main_export).join() + ':' + (m.__kelp_main_export.b === m.b))",
       "a,b:true"},
      {"fragments, Suspense, cache and key after spread", "c/frag",
       "import { Suspense, cache } from 'react';\nconst label = cache((s: string) => s.toUpperCase());\n"
       "export default function F() { const o = { id: 1 };\n"
       "  return <><Suspense fallback={null}><em>{label('in')}</em></Suspense><div {...o} key=\"k\">x</div></>; }",
       "render(globalThis['c/frag']())", "<em>IN</em><div>x</div>"},
      {"template literals with quotes and nested braces", "c/tpl",
       "const f = (o: { a: number }) => o.a;\nconst tag = (s: TemplateStringsArray, v: number) => s.raw.join('|') + v;\n"
       "export default function T({ n }: { n: number }) {\n"
       "  return <p>{`It's ${n}`}{`${f({ a: 1 })} end`}{tag`a${2}b`}{`{braces}`}</p>; }",
       "render(globalThis['c/tpl']({ n: 5 }))", "<p>It's 51 enda|b2{braces}</p>"},
      {"&& and || keep their meaning", "c/logic",
       "export default function L({ flag, count, a, b, x }: any) {\n"
       "  const s = flag && \"on\"\n  const t = x === a || b\n  const u = !a || b\n"
       "  return <p>{s}|{String(t)}|{String(u)}|{count && <i>list</i>}|{'flag && \"on\"'}</p>; }",
       "render(globalThis['c/logic']({ flag: true, count: 0, a: 1, b: 0, x: 2 }))",
       "<p>on|0|0|0|flag && \"on\"</p>"},
      {"type-only imports are dropped", "c/types",
       "import type { P } from './missing-types';\nimport { type Q } from './also-missing';\n"
       "export default function Ty(p: P & Q) { return <p>ok</p>; }",
       "render(globalThis['c/types']({}))", "<p>ok</p>"},
      {"TSX generics", "c/generic",
       "const first = <T,>(xs: T[]): T => xs[0];\nfunction id<T>(x: T): T { return x; }\n"
       "export default function G() { return <p>{id<number>(first([7, 8]))}</p>; }",
       "render(globalThis['c/generic']())", "<p>7</p>"},
      {"use server directive only in the prologue", "c/directive",
       "'use server';\nexport default function D() { return <pre>{'use server'}{\"{count && <List/>}\"}</pre>; }",
       "render(globalThis['c/directive']())", "<pre>use server{count && <List/>}</pre>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed load ends the whole test, as later cases may import this one; a wrong rendering at
    // the EXPECT below lets the rest run.
    ASSERT_EQ(load(c.id, c.source), "");
    std::string check(c.check);
    // The key is spliced in right after 'globalThis.', so it has to be a valid JavaScript
    // identifier, unlike an id with a slash. The 4 is the length of $KEY.
    if (auto at = check.find("$KEY"); at != std::string::npos) check.replace(at, 4, registration_key(c.id));
    EXPECT_EQ(settle(check), c.expected);
  }
}

// The first load fails at linking because lib/base is not stored yet, so it has to come before the
// store below.
TEST_F(ComponentTransform, UtilityModulesLinkWithComponents) {
  // A module without angle brackets keeps its imports and exports.
  EXPECT_NE(load("lib/format", "'use server';\nimport { base } from './base';\n"
                               "export function fmt(n: number): string { return base + n; }\n"
                               "export const unit = 'px';")
                .find("Module not found"),
            std::string::npos);
  loader->store_module_code(url_of("lib/base"), "export const base = '#';");
  // The same URL is loaded again with new code, so the failed attempt must not have claimed it.
  ASSERT_EQ(load("lib/format", "import { base } from './base';\n"
                               "export function fmt(n: number): string { return base + n; }\n"
                               "export const unit = 'px';"),
            "");
  // Unlike c/two, this source has no angle brackets, and its two exports do appear as an object
  // under the id. Its function is also listed by name: fmt(2) is '#' + 2, or '#2'.
  EXPECT_EQ(settle("Object.keys(globalThis['lib/format']).join() + ' ' + globalThis.__rsc_functions.fmt(2)"),
            "fmt,unit #2");
  ASSERT_EQ(load("lib/Card", "import { fmt, unit } from './format';\n"
                             "export default function Card() { return <b>{fmt(3)}{unit}</b>; }"),
            "");
  EXPECT_EQ(settle("render(globalThis['lib/Card']())"), "<b>#3px</b>");

  // Default names come from the parser, async functions and lists included.
  ASSERT_EQ(load("lib/page", "export default async function Page() { return 'page'; }"), "");
  EXPECT_EQ(settle("globalThis['lib/page'].name + ' ' + typeof globalThis.__rsc_functions.Page"), "Page function");
  ASSERT_EQ(load("lib/handler", "function handler() { return 1; }\nexport { handler as default };"), "");
  EXPECT_EQ(settle("globalThis['lib/handler'].name"), "handler");
  ASSERT_EQ(load("lib/expr", "export default { ping: () => 'pong' };"), "");
  // When the default is an object, its methods are entered in __rsc_functions by name, so ping can
  // be called without naming the module.
  EXPECT_EQ(settle("globalThis['lib/expr'].ping() + ' ' + globalThis.__rsc_functions.ping()"), "pong pong");
  ASSERT_EQ(load("lib/none", "const x = 1;"), "");
  // The in operator tells an absent key from one set to undefined: a module without exports must
  // not create the global at all.
  EXPECT_EQ(settle("'lib/none' in globalThis"), "false");
}

// The source uses two forms that clash with JSX: the <T>xs[0] assertion and the <T>(x: T) arrow,
// which TSX needs written as <T,>. The .ts file name selects a parse in which both are legal.
TEST_F(ComponentTransform, TypeScriptFilesParseWithoutJsx) {
  const std::string source =
      "export function first<T>(xs: T[]): T { return <T>xs[0]; }\nconst wrap = <T>(x: T) => [x];";
  TransformOptions ts;
  ts.file_name = "lib/first.ts";
  ASSERT_EQ(load("lib/first", source, ts), "");
  EXPECT_EQ(settle("globalThis['lib/first']([5, 6])"), "5");
  // With default options the same text is parsed as TSX and must fail.
  auto as_tsx = transformed(source, "lib/first-tsx");
  ASSERT_FALSE(as_tsx);
  EXPECT_TRUE(as_tsx.error().message().starts_with("JSX parsing failed for component 'lib/first-tsx':\n"))
      << as_tsx.error().message();
}

TEST_F(ComponentTransform, ReRegistrationReplacesTheComponent) {
  ASSERT_EQ(load("c/re", "export default function R() { return <p>one</p>; }", {}, "1"), "");
  ASSERT_EQ(load("c/re", "export default function R() { return <p>two</p>; }", {}, "2"), "");
  // All three routes must lead to the second version: the id, the registration key and the manual
  // register function, whose own result is true. Promise.all keeps the order, so the joined text
  // is fixed.
  EXPECT_EQ(settle("Promise.all([render(globalThis['c/re']()), render(globalThis['" + registration_key("c/re") +
                   "']()), globalThis.__kelp_manual_register['c/re']()]).then(v => v.join(''))"),
            "<p>two</p><p>two</p>true");
}

// The id holds characters that would end a quoted string, a template literal, a line or a script
// element if pasted raw into generated code. It must come back as the same text in a property
// name.
TEST_F(ComponentTransform, IdsStayText) {
  const std::string id = "a'b\"c\n${d}`e\xE2\x80\xA8</script>";
  ASSERT_EQ(load(id, "export default function Odd() { return <p>odd</p>; }"), "");
  // This has to be counted before the -util load, since that id begins with the same text and
  // would be counted too.
  EXPECT_EQ(settle("Object.keys(globalThis).filter(k => k.startsWith('a\\'b\"c\\n${d}`e\\u2028</script>')).length"),
            "1");
  ASSERT_EQ(load(id + "-util", "export function util() { return 1; }"), "");
  EXPECT_EQ(settle("typeof globalThis[" "'a\\'b\"c\\n${d}`e\\u2028</script>-util'" "]"), "function");
}

TEST_F(ComponentTransform, GlobalNamesAreRefusedAsIds) {
  std::vector<std::string> fresh;
  for (const auto& name : {"Kelp", "fetch"}) fresh.emplace_back(name);
  TransformOptions options;
  options.runtime_globals = fresh;
  // Kelp and fetch are the names passed in runtime_globals; the others must be refused without
  // being listed. __proto__ and toString are properties that ordinary JavaScript objects inherit.
  for (std::string_view id : {"JSON", "Promise", "console", "Kelp", "fetch", "__proto__", "toString"}) {
    auto r = transformed("export default () => <p/>;", id, options);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().display(), "JavaScript execution error: Component id '" + std::string(id) +
                                       "' names a global of the runtime and cannot be registered");
  }
  // The match is on exact spelling: json passes although JSON is refused.
  for (std::string_view id : {"json", "transpileModule", "READ_WORD_TREE"})
    EXPECT_TRUE(transformed("export default () => <p/>;", id, options)) << id;
}

// The message names the stage that failed: parsing, semantic analysis or transformation. It also
// depends on the source, as those with JSX speak of a component and the last two, without JSX, of
// a module.
TEST(ComponentTransformText, ErrorsAndLimits) {
  struct Case {
    std::string_view source, id, message;
  };
  const Case cases[] = {
      {"export default function A() { return <div>; }", "bad", "JSX parsing failed for component 'bad':\n"},
      {"let x = 1;\nlet x = 2;\nexport default () => <p/>;", "sem",
       "Semantic analysis failed for component 'sem':\nSyntaxError: Identifier 'x' has already been declared"},
      {"const a = 1;\nexport { a, a };\nexport default () => <p/>;", "dup",
       "Semantic analysis failed for component 'dup':\nSyntaxError: Duplicate export of 'a'"},
      {"function f() { await g(); }\nexport default () => <p/>;", "await", "failed for component 'await':\n"},
      {"@sealed class A {}\nexport default () => <p/>;", "dec",
       "JSX transformation failed for component 'dec':\nDecorators are not supported"},
      {"namespace N { export const v = 1; }\nexport default () => <p>{N.v}</p>;", "ns",
       "JSX transformation failed for component 'ns':\nTypeScript namespaces that hold values are not supported"},
      {"export const = 1;", "m", "TypeScript parsing failed for module 'm':\n"},
      {"let y = 1;\nvar y = 2;", "m2", "Semantic analysis failed for module 'm2':\nSyntaxError:"},
  };
  for (const auto& c : cases) {
    auto r = transformed(c.source, c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().kind(), ServerError::Kind::JsExecution);
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
}

TEST(ComponentTransformText, SizeLimitAndPassThrough) {
  std::string source = "// Self-registering Production Component: big\n";
  // Blanks pad the text to exactly the limit, 50 * 1024 * 1024 = 52428800 bytes, which is still
  // accepted and comes back at the same size.
  source.resize(kMaxTransformBytes, ' ');
  auto exact = transformed(source, "big");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kMaxTransformBytes);
  // One byte more is refused, although the text is otherwise the one just let through.
  source.push_back(' ');
  auto over = transformed(source, "big");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "JSX input too large to process safely: 52428801 bytes (max: 52428800 bytes)");

  // One text has JSX and one has none: in both cases the output is recognised when it comes in
  // again and is returned unchanged, not wrapped a second time.
  for (std::string_view text : {"export default () => <p/>;", "export const v = 1;"}) {
    auto once = transformed(text, "twice");
    ASSERT_TRUE(once);
    auto again = transformed(*once, "twice");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *once);
  }
  // One of the two markers alone is not enough.
  auto half = transformed("globalThis.__rsc_functions = {};\nexport default () => <p/>;", "half");
  ASSERT_TRUE(half);
  // The header line shows that the source was transformed and not passed through, despite
  // mentioning __rsc_functions.
  EXPECT_NE(half->find("// Transformed ES Module for: \"half\""), std::string::npos);
}

}  // namespace
}  // namespace kelp::rsc
