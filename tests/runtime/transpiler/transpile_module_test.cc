/*
 * Checks how a module's name decides what happens to its source. The name gives a media type;
 * JavaScript passes through untouched, TypeScript and JSX are rewritten, and types such as Dts or
 * Json are refused before any rewriting. Failures are sorted into invalid input, parse and
 * transpile kinds, and the last test covers the hook that offers the same work to extension
 * sources with plain string errors.
 */
#include <gtest/gtest.h>

#include "runtime/transpiler/media_type.h"
#include "runtime/transpiler/transpile_module.h"

namespace kelp::runtime {
namespace {

using transpiler::MediaType;

// Compares the types by their names, so a failing row prints readable words.
TEST(MediaType, FromTheModuleName) {
  // The match ignores case, and the longer ending wins, so types.d.ts is Dts and not TypeScript. A
  // node: name without an extension counts as TypeScript. A query hides the extension, and a dot
  // in a directory name, as in dir.d/a, does not count as one.
  const std::pair<std::string_view, MediaType> cases[] = {
      {"file:///a.js", MediaType::JavaScript},   {"file:///a.mjs", MediaType::Mjs},
      {"file:///a.cjs", MediaType::Cjs},         {"file:///x/Page.TSX", MediaType::Tsx},
      {"file:///a.jsx", MediaType::Jsx},         {"file:///a.ts", MediaType::TypeScript},
      {"file:///types.d.ts", MediaType::Dts},    {"file:///m.d.mts", MediaType::Dmts},
      {"file:///m.mts", MediaType::Mts},         {"file:///data.json", MediaType::Json},
      {"file:///a.css", MediaType::Css},         {"file:///a.wasm", MediaType::Wasm},
      {"file:///a.js.map", MediaType::SourceMap}, {"node:fs", MediaType::TypeScript},
      {"file:///a.tsx?v=1", MediaType::Unknown}, {"file:///Makefile", MediaType::Unknown},
      {"C:\\dir\\a.ts", MediaType::TypeScript},  {"file:///dir.d/a", MediaType::Unknown},
  };
  for (const auto& [name, type] : cases)
    EXPECT_EQ(transpiler::media_type_name(transpiler::media_type_of(name)), transpiler::media_type_name(type))
        << name;
}

TEST(TranspileModule, JavaScriptPassesAndOtherTypesAreRefused) {
  // The type annotation is not valid JavaScript, yet it comes back unchanged: a .js module is
  // passed on without being parsed, and no source map is made for it.
  auto js = transpile_module("file:///a.js", "const x: number = 1;");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->code, "const x: number = 1;");
  EXPECT_FALSE(js->source_map);

  const std::pair<std::string_view, std::string_view> refused[] = {
      {"file:///types.d.ts", "Unsupported media type for transpilation: Dts for file file:///types.d.ts"},
      {"file:///data.json", "Unsupported media type for transpilation: Json for file file:///data.json"},
      {"file:///a.tsx?v=1", "Unsupported media type for transpilation: Unknown for file file:///a.tsx?v=1"},
  };
  for (const auto& [name, message] : refused) {
    auto r = transpile_module(name, "export {}");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, TranspileError::Kind::InvalidInput);
    EXPECT_EQ(r.error().class_name, "TypeError");
    EXPECT_EQ(r.error().message, message);
  }
  // The extension alone would be accepted, but the name has no scheme and so is not a URL.
  auto bad_name = transpile_module("Page.tsx", "export {}");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().message, "invalid module name url");
}

TEST(TranspileModule, TypesAndJsx) {
  struct Case {
    std::string_view name, source;
    // Fragments that must appear in the output and fragments that must be gone. Checking pieces
    // keeps the rows independent of the printer's spacing elsewhere.
    std::vector<std::string_view> has, lacks;
  };
  const Case cases[] = {
      {"file:///a.jsx", "export const a = <><b id=\"x\">hi</b></>;",
       {"React.createElement(React.Fragment, null, React.createElement('b', { id: \"x\",}, \"hi\"))"},
       {"jsx-runtime"}},
      {"file:///Page.TSX", "import type { P } from './p';\nexport const C = (p: P) => <i {...p} />; // keep\n",
       {"React.createElement('i', { ...p", "// keep"},
       {"./p", ": P"}},
      {"node:fs", "import { T } from './t';\nlet v: T; export const f = <X,>(x: X) => x;",
       {"export const f = (x) => x"},
       {"./t"}},
      {"file:///a.ts", "import { x } from './x';\nexport const y = x ?? x?.z;", {"import { x } from './x'", "x ?? x?.z"}, {}},
  };
  for (const auto& c : cases) {
    auto r = transpile_module(c.name, c.source);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    for (auto part : c.has) EXPECT_NE(r->code.find(part), std::string::npos) << c.name << " lacks " << part << "\n" << r->code;
    for (auto part : c.lacks) EXPECT_EQ(r->code.find(part), std::string::npos) << c.name << " has " << part << "\n" << r->code;
  }
}

TEST(TranspileModule, FailuresCarryTheirKind) {
  struct Case {
    std::string_view name, source;
    TranspileError::Kind kind;
    std::string_view message;
  };
  // The kind tells where the work stopped. JSX in a .ts file is a parse failure because that
  // extension does not allow it, whereas decorators and value namespaces can be read but not
  // turned into JavaScript.
  const Case cases[] = {
      {"file:///a.ts", "export const a = <div/>;", TranspileError::Kind::Parse, "Unexpected token"},
      {"file:///a.tsx", "export const a = (;", TranspileError::Kind::Parse, "Unexpected token"},
      {"file:///a.ts", "@sealed class A {}", TranspileError::Kind::Transpile, "Decorators are not supported"},
      {"file:///a.ts", "namespace N { export const x = 1; }",
       TranspileError::Kind::Transpile, "TypeScript namespaces that hold values are not supported"},
  };
  for (const auto& c : cases) {
    auto r = transpile_module(c.name, c.source);
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error().kind, c.kind) << c.source;
    // Parse and transpile failures both carry the class "Error"; invalid input carries
    // "TypeError", as the refused names above show.
    EXPECT_EQ(r.error().class_name, "Error");
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
  }
  // Namespaces of types only, and ambient ones, leave nothing behind.
  auto types = transpile_module("file:///a.ts", "namespace T { export type Q = 1 }\ndeclare namespace D { const d: 1 }\nexport const z = 1;");
  ASSERT_TRUE(types) << types.error().message;
  EXPECT_EQ(types->code.find("namespace"), std::string::npos);
}

TEST(TranspileModule, ExtensionSourceHook) {
  auto hook = extension_source_hook();
  // Only the start of the message is fixed here, since the rest is the reason given for the bad
  // URL.
  auto bad = hook("not a url", "export {}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to parse module specifier 'not a url': ")) << bad.error();
  // An ext: name is a valid URL, so its extension decides as usual: the .ts source loses its
  // annotation and the .js source below is returned as it is.
  auto ts = hook("ext:demo/mod.ts", "export const n: number = 1;");
  ASSERT_TRUE(ts) << ts.error();
  EXPECT_EQ(ts.value(), "export const n = 1;");
  auto js = hook("ext:demo/mod.js", "export const n = 1;");
  ASSERT_TRUE(js);
  EXPECT_EQ(js.value(), "export const n = 1;");
}

}  // namespace
}  // namespace kelp::runtime
