// Ordinary React server code through the real server and runtime: React's
// server API members, modules read from disk (TypeScript, directories,
// packages), deep trees, per-render server-function results, and sources
// whose errors must show in the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http_test_support.h"
#include "real_backend.h"
#include "runtime/host/runtime_handle.h"
#include "wire/log_capture.h"

namespace kelp {
namespace {

using namespace testing_http;
namespace fs = std::filesystem;

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Call this after the request has returned and while the capture is still alive.
std::string text_of(kelp::testing::LogCapture& logs) {
  std::string out;
  for (const auto& line : logs.lines()) out += line + "\n";
  return out;
}

// The stream is a temporary, closed at the end of the statement, so the file is complete before
// anything reads it. Binary mode keeps line ends as written.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A working directory with an installed package whose entry is TypeScript
// named only by "main", and components for the stream route to find.
class OrdinaryReact : public ::testing::Test {
 protected:
  // Runs once for the whole suite. Every test shares this server and its runtime, so registered
  // ids and values put on globalThis carry over from one test to the next; a new test should
  // choose names of its own.
  static void SetUpTestSuite() {
    previous_ = new fs::path(fs::current_path());
    // The process id keeps test processes running side by side apart; the removal below clears
    // what an earlier process with the same id may have left.
    root_ = new fs::path(fs::temp_directory_path() / ("kelp_ordinary_react_" + std::to_string(::getpid())));
    fs::remove_all(*root_);
    const fs::path pkg = *root_ / "node_modules/textkit";
    write_file(pkg / "package.json", R"({"name": "textkit", "main": "src/main.ts"})");
    // One entry module covers three things: a re-export with its extension written out, one that
    // names a directory and must find index.ts, and a type export that has to vanish when
    // transpiled.
    write_file(pkg / "src/main.ts",
               "export { Badge } from './Badge.tsx';\nexport { shout } from './text';\n"
               "export type Loud = string;\n");
    write_file(pkg / "src/Badge.tsx",
               "export function Badge({ label }: { label: string }) {\n"
               "  return <b className=\"badge\">{label as string}</b>;\n}\n");
    write_file(pkg / "src/text/index.ts", "export const shout = (s: string): string => s.toUpperCase() + '!';\n");
    // The directory exists but holds no entry module, which is the case the missing-module check
    // needs.
    write_file(pkg / "src/empty/README", "no entry here\n");
    const fs::path components = *root_ / "examples/basic-vite-rsc/src/components";
    // The angle-bracket cast is legal in a .ts file but would be read as a JSX tag in .tsx, so
    // this renders only if the extension picks the parser.
    write_file(components / "Generic.ts",
               "function first<T>(items: T[]): T { return items[0]; }\n"
               "export default function Generic() {\n"
               "  const label = <string>first(['generic ok']);\n"
               "  return React.createElement('p', null, label);\n}\n");
    // The brace opened before x is never closed. The mistake sits on the third line, which the log
    // check relies on.
    write_file(components / "Broken.tsx",
               "export default function Broken() {\n  const x = 1;\n  return <div>{x</div>;\n}\n");
    // Done before the server is made, so paths taken relative to the working directory lead into
    // the tree written above.
    fs::current_path(*root_);

    // Components the stream route finds are read from the files above.
    server_ = new TestServer(config_for_mode(ServerMode::Development),
                             real_backend(runtime::create_js_runtime(runtime::EnvMap{}), {}, true));
  }

  // The server goes first, so that no render is still reading files when the tree is removed. The
  // old directory is restored before the removal because root_ is the current one until then.
  static void TearDownTestSuite() {
    delete server_;
    fs::current_path(*previous_);
    fs::remove_all(*root_);
    delete root_;
    delete previous_;
  }

  static Reply post(std::string_view path, const std::string& body) {
    return send_request(server_->port(), request_text("POST", path, {"Content-Type: application/json"}, body));
  }
  static Reply register_source(std::string_view id, std::string_view source) {
    return post("/api/rsc/register", register_body(id, source));
  }
  // The target is sent as given, so it may carry a query string, which the caller must
  // percent-encode.
  static Reply render(std::string_view target) { return get(server_->port(), std::string("/rsc/render/") + std::string(target)); }

  // Static pointers, because the suite's set-up and tear-down are static and the objects must live
  // exactly between the two.
  static inline fs::path* previous_ = nullptr;
  static inline fs::path* root_ = nullptr;
  static inline TestServer* server_ = nullptr;
};

TEST_F(OrdinaryReact, ReactServerMembersLinkAndBehaveAsReact) {
  // List gets two elements and one piece of text, so its count is 3 and the text takes the branch
  // that wraps it in an li. The child keyed "a" comes out with key ".$a" and the unkeyed second
  // one with its index, ".1". The counter inside the cached function records real calls, not
  // lookups.
  Reply registered = register_source("Members", R"TSX(
import { cache, Children, cloneElement, isValidElement, createRef, startTransition, StrictMode, Profiler, version } from "react";

const doubled = cache((n: number) => {
  globalThis.__cacheCalls = (globalThis.__cacheCalls || 0) + 1;
  return n * 2;
});

function List({ children }: { children?: unknown }) {
  return (
    <ul data-count={Children.count(children)}>
      {Children.map(children, (child, i) =>
        isValidElement(child) ? cloneElement(child, { "data-i": i }) : <li className="text">{String(child)}</li>)}
    </ul>
  );
}

export default function Members() {
  const sum = doubled(2) + doubled(2);
  const ref = createRef();
  startTransition(() => {});
  return (
    <StrictMode>
      <Profiler id="p" onRender={() => {}}>
        <main>
          <List><li key="a">a</li><li>b</li>{"c"}</List>
          <p>{`sum ${sum} calls ${globalThis.__cacheCalls} ref ${ref.current} v${version}`}</p>
          <i>{Children.toArray(["x", ["y"]]).length}</i>
        </main>
      </Profiler>
    </StrictMode>
  );
}
)TSX");
  ASSERT_EQ(registered.status, 200) << registered.body;

  Reply first = render("Members");
  ASSERT_EQ(first.status, 200) << first.body;
  // Two calls in one render make one; each render starts with empty caches.
  EXPECT_TRUE(has(first.body, "sum 8 calls 1 ref null v19")) << first.body;
  // The counter lives on globalThis and survives the first render. Reading 2 here means exactly
  // one more real call: a cache kept between renders would still show 1, and no caching at all
  // would show 4.
  Reply second = render("Members");
  EXPECT_TRUE(has(second.body, "sum 8 calls 2")) << second.body;
  // Mapped children get React's keys and the cloned props; text became an element.
  for (const char* part : {R"(["$","li",".$a",{"data-i":0,"children":"a"}])",
                           R"(["$","li",".1",{"data-i":1,"children":"b"}])",
                           R"(["$","li",".2",{"className":"text","children":"c"}])", R"("data-count":3)",
                           R"(["$","i",)"})
    EXPECT_TRUE(has(first.body, part)) << part << "\n" << first.body;
  // Children.toArray flattens the nested array, so "x" and "y" make 2.
  EXPECT_TRUE(has(first.body, R"({"children":2})")) << first.body;
}

TEST_F(OrdinaryReact, ModulesReadFromDiskAreTranspiledAndDirectoriesFindTheirEntry) {
  // The bare name goes through package.json to src/main.ts, then on to Badge.tsx and
  // text/index.ts. All of them must be transpiled for "hello" to come out as "HELLO!".
  Reply registered = register_source("Shelf", R"TSX(
import { Badge, shout } from "textkit";
export default function Shelf() {
  return <section><Badge label={shout("hello")} /></section>;
}
)TSX");
  ASSERT_EQ(registered.status, 200) << registered.body;
  Reply r = render("Shelf");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(has(r.body, R"(["$","b",)")) << r.body;
  EXPECT_TRUE(has(r.body, R"("className":"badge","children":"HELLO!")")) << r.body;

  // A directory without an entry is a missing module, and the log says where.
  kelp::testing::LogCapture logs;
  // The import points straight at the directory by file URL. It fails while the module is being
  // linked, so the registration itself answers 500 and no render is needed.
  Reply empty = register_source("Empty", "import 'file://" + (*root_ / "node_modules/textkit/src/empty").string() +
                                             "';\nexport default function Empty() { return <p>e</p>; }\n");
  const std::string logged = text_of(logs);
  EXPECT_EQ(empty.status, 500);
  EXPECT_TRUE(has(logged, "Module not found")) << logged;
  // The log names the index.ts it looked for, not just the directory in the import.
  EXPECT_TRUE(has(logged, "textkit/src/empty/index.ts")) << logged;
}

TEST_F(OrdinaryReact, SourcesParseByExtensionAndStreamedSourceErrorsAreLogged) {
  // A posted id ending in ".ts" is TypeScript without JSX, as a file would be.
  Reply posted = register_source("cast.ts", "const label = <string>(['cast ok'][0] as unknown);\n"
                                            "export default function Cast() { return React.createElement('p', null, label); }\n");
  ASSERT_EQ(posted.status, 200) << posted.body;
  EXPECT_TRUE(has(render("cast.ts").body, "cast ok"));

  // Sends only an id. Neither Generic nor Broken is posted in this test, so the server has to find
  // their sources on disk.
  auto stream = [](std::string_view id) {
    return post("/api/rsc/stream", std::string(R"({"component_id":")") + std::string(id) + "\"}");
  };
  Reply generic = stream("Generic");
  EXPECT_EQ(generic.status, 200) << generic.body;
  EXPECT_TRUE(has(generic.body, "generic ok")) << generic.body;

  kelp::testing::LogCapture logs;
  Reply broken = stream("Broken");
  const std::string logged = text_of(logs);
  EXPECT_NE(broken.status, 200);
  EXPECT_TRUE(has(logged, "Component not found: Broken")) << logged;
  // The message alone would hide the cause, so the log must also give the file and line of the
  // syntax error.
  EXPECT_TRUE(has(logged, "src/components/Broken.tsx:3:")) << logged;
}

TEST_F(OrdinaryReact, DeepTreesRenderWholeOrFailLoudly) {
  // The loop wraps the span in as many divs as levels says, so the test sets the depth of the tree
  // through the props.
  Reply registered = register_source("Deep", R"TSX(
export default function Deep({ levels }: { levels: number }) {
  let node = <span>bottom</span>;
  for (let i = 0; i < levels; i++) node = <div>{node}{i}</div>;
  return node;
}
)TSX");
  ASSERT_EQ(registered.status, 200) << registered.body;
  // The query decodes to {"levels":200}, well within the limit.
  Reply shallow = render("Deep?props=%7B%22levels%22%3A200%7D");
  EXPECT_EQ(shallow.status, 200);
  EXPECT_TRUE(has(shallow.body, "bottom")) << shallow.body.substr(0, 300);

  kelp::testing::LogCapture logs;
  // 2000 divs around the span make 2001 nested elements, just over the 2000 that the log message
  // names.
  Reply deep = render("Deep?props=%7B%22levels%22%3A2000%7D");
  const std::string logged = text_of(logs);
  EXPECT_EQ(deep.status, 500);
  // No part of the tree may be sent with the error, or a client could take a cut-off tree for a
  // whole one.
  EXPECT_EQ(deep.body, "");
  EXPECT_TRUE(has(logged, "Failed to render RSC component Deep")) << logged;
  EXPECT_TRUE(has(logged, "Element tree nested more than 2000 levels deep")) << logged;
}

TEST_F(OrdinaryReact, EachRequestCallsItsServerFunctionsAfresh) {
  // Registered before Ticker, whose render looks up tick in __rsc_functions.
  ASSERT_EQ(register_source("tickFns", "export async function tick() {\n"
                                       "  globalThis.__ticks = (globalThis.__ticks || 0) + 1;\n"
                                       "  return globalThis.__ticks;\n}\n")
                .status,
            200);
  ASSERT_EQ(register_source("Ticker", "export default async function Ticker() {\n"
                                      "  const n = await globalThis.__rsc_functions.tick();\n"
                                      "  return <p>{`tick ${n}`}</p>;\n}\n")
                .status,
            200);
  // The counter on globalThis only grows, so each number shows one real call. A result remembered
  // from an earlier request would repeat "tick 1".
  Reply first = render("Ticker");
  Reply second = render("Ticker");
  EXPECT_TRUE(has(first.body, "tick 1")) << first.body;
  EXPECT_TRUE(has(second.body, "tick 2")) << second.body;
  // Streamed renders start afresh too.
  for (const char* expected : {"tick 3", "tick 4"}) {
    // Carries on from the two plain renders, so the order of requests in this test matters.
    Reply streamed = post("/api/rsc/stream", R"({"component_id":"Ticker"})");
    EXPECT_TRUE(has(streamed.body, expected)) << streamed.body;
  }
}

TEST_F(OrdinaryReact, AnIdNamingARendererGlobalInstalledLaterIsRefused) {
  ASSERT_EQ(register_source("Plain", "export default function Plain() { return <p>plain</p>; }").status, 200);
  ASSERT_EQ(render("Plain").status, 200);  // installs the render function
  // The first render has put a global of this name in place. Accepting the id would set a
  // component where the renderer expects its own function.
  Reply taken = register_source("__kelp_render_component", "export default function X() { return <p>x</p>; }");
  EXPECT_EQ(taken.status, 500);
  // Shows that the refusal left the render function untouched and that components registered
  // earlier still work.
  Reply still = render("Plain");
  EXPECT_EQ(still.status, 200);
  EXPECT_TRUE(has(still.body, "plain")) << still.body;
}

}  // namespace
}  // namespace kelp
