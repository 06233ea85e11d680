// Registering a multi-file TSX app through the renderer with a real runtime:
// its relative imports found on disk and linked, loading in dependency
// order, re-registration serving the new code, and the failures that must
// be reported rather than lost.
#include <gtest/gtest.h>

#include <algorithm>

#include "rsc/renderer/component_lookup.h"
#include "rsc/renderer/relative_dependencies.h"
#include "rsc/renderer/renderer_test_support.h"
#include "wire/log_capture.h"

namespace kelp::rsc::testing {
namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Home keeps the id it is registered under, while its imports get theirs from the path below src:
// components/Card.tsx becomes components_Card.
TEST_F(RendererTest, AMultiFileAppRegistersLoadsDependenciesFirstAndRenders) {
  ASSERT_TRUE(register_file("Home", "src/pages/Home.tsx"));
  auto ids = list_component_ids(*renderer_);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"Home", "components_Card", "lib_format"}));
  for (const auto& id : ids) EXPECT_TRUE(renderer_->registry->registry.is_component_loaded(id)) << id;

  const auto c = calls();
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[0], "runtime_globals.js");
  EXPECT_EQ(c[1], "clear_caches:Home");
  EXPECT_LT(index_of(c, "load_lib_format.js"), index_of(c, "load_components_Card.js"));
  EXPECT_LT(index_of(c, "load_components_Card.js"), index_of(c, "load_Home.js"));
  // Closes the chain of the two comparisons above: with Home inside the list and the others before
  // it, all three loads are known to have happened.
  EXPECT_LT(index_of(c, "load_Home.js"), c.size());

  const std::string tree = render_text("Home");
  EXPECT_TRUE(has(tree, "KELP HOME")) << tree;  // a named export of ../lib/format, through Card
  EXPECT_TRUE(has(tree, "\"card\"")) << tree;   // ./Card rendered
  EXPECT_TRUE(has(tree, "react.suspense")) << tree;
  // The unresolved asset, type-only and commented imports did not stop anything.
  EXPECT_FALSE(renderer_->registry->registry.has_component_record("styles"));
}

TEST_F(RendererTest, ReRegisteringWithChangedTextRunsTheNewText) {
  // Development goes first because NODE_ENV, once set, stays set for the process. Both passes
  // share one renderer, so each uses its own id, and the second ends with two registered
  // components.
  for (const bool production : {false, true}) {
    SCOPED_TRACE(production ? "NODE_ENV=production" : "NODE_ENV unset");
    if (production) setenv("NODE_ENV", "production", 1);
    const std::string id = production ? "ProdBanner" : "Banner";
    ASSERT_TRUE(register_source(id, "export default function B() { return <p>first text</p>; }"));
    EXPECT_TRUE(has(render_text(id), "first text"));
    // The key contains the component id without being one of its own scripts, which shows how wide
    // the clearing of cached scripts reaches.
    store_cached_script(*renderer_, "clear_env_" + id + "List", "cached");
    // Drops the calls of the first registration, so the counts below cover the second one alone.
    recording_->forget();
    ASSERT_TRUE(register_source(id, "export default function B() { return <p>second text</p>; }"));
    // Taken before rendering, which would otherwise be able to add its own scripts to the count.
    const auto made = calls();
    const std::string tree = render_text(id);
    EXPECT_TRUE(has(tree, "second text")) << tree;
    EXPECT_FALSE(has(tree, "first text")) << tree;
    // The globals are read again: renderer globals appear after the first registration.
    ASSERT_GE(made.size(), 2u);
    EXPECT_EQ(made[0], "runtime_globals.js");
    EXPECT_EQ(made[1], production ? "ensure_global_registries.js" : "clear_caches:" + id);
    // An exact count: a script added to or dropped from registration has to be reflected here for
    // both modes.
    EXPECT_EQ(made.size(), production ? 11u : 13u);
    EXPECT_EQ(list_component_ids(*renderer_).size(), production ? 2u : 1u);
    // Outside production the scripts cached for every id containing this one go.
    EXPECT_EQ(renderer_->script_cache->get("clear_env_" + id + "List").has_value(), production);
  }
}

TEST_F(RendererTest, AReRegisteredDependencyIsWhatItsParentRendersNext) {
  ASSERT_TRUE(register_file("Home", "src/pages/Home.tsx"));
  // Posted under the id that the import of Card was given, so it replaces that dependency. Home is
  // not registered again and stays loaded, yet its next render must use the new module.
  ASSERT_TRUE(register_source("components_Card",
                              "export default function Card({ title, children }) {\n"
                              "  return <article className=\"new-card\">{title}{children}</article>;\n}\n"));
  EXPECT_TRUE(renderer_->registry->registry.is_component_loaded("Home"));
  const std::string tree = render_text("Home");
  EXPECT_TRUE(has(tree, "new-card")) << tree;
  // The quotes matter: "new-card" contains the word card but not the quoted name.
  EXPECT_FALSE(has(tree, "\"card\"")) << tree;
}

TEST_F(RendererTest, AFailingDependencyIsLoggedWithItsErrorAndTheParentGoesOn) {
  // The unclosed div makes the transform fail, before there is anything to load.
  write_file(root_ / "src/components/Broken.tsx", "export default function Broken() { return <div>; }\n");
  // Has to exist before the registration, since the warning is logged while that runs.
  kelp::testing::LogCapture logs;
  // Page imports Broken but renders only Card, so the test can ask for a working page while one
  // dependency is missing.
  auto registered = register_source("Page",
                                    "import Broken from './Broken';\nimport Card from './Card';\n"
                                    "export default function Page() { return <Card title=\"ok\" />; }\n");
  const auto lines = logs.lines();
  ASSERT_TRUE(registered) << registered.error().display();
  bool warned = false;
  for (const auto& line : lines)
    warned = warned || (has(line, "[RSC] Warning: Failed to register dependency './Broken' for component 'Page': ") &&
                        has(line, "JSX parsing failed"));
  EXPECT_TRUE(warned);
  EXPECT_FALSE(renderer_->registry->registry.has_component_record("components_Broken"));
  // The title goes in as "ok" and comes out in capitals, so Card and its formatting helper really
  // ran.
  EXPECT_TRUE(has(render_text("Page"), "OK"));
}

TEST_F(RendererTest, TraversalSpecifiersAreRefused) {
  write_file(top_ / "secret.ts", "export const secret = 'leaked';\n");
  write_file(top_ / "outside/secret.ts", "export const secret = 'leaked';\n");
  fs::create_directories(root_ / "src/components");
  // This path has no ".." in it; the link alone leads out of the project, so checking the
  // specifier's text would not be enough to notice.
  fs::create_directory_symlink(top_ / "outside", root_ / "src/components/linked");
  const fs::path cwd = fs::current_path();
  for (const char* specifier : {"./a/../../../secret", "./linked/secret", "../../../../secret"}) {
    SCOPED_TRACE(specifier);
    auto found = find_dependency_file(specifier, std::nullopt, cwd);
    // Either outcome will do here, an error or an empty result, as long as no file comes back.
    EXPECT_FALSE(found && found.value());
  }
  // Leading "../" after "./" are dropped, so this one looks inside src only.
  auto dropped = find_dependency_file("./../../../secret", std::nullopt, cwd);
  // Success with nothing found, in contrast to a refusal.
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped.value());
  // Climbing from a file's own directory stays fine while inside the tree.
  auto inside = find_dependency_file("../lib/format", root_ / "src/components", cwd);
  ASSERT_TRUE(inside);
  ASSERT_TRUE(inside.value());
  EXPECT_EQ(inside.value()->filename(), "format.ts");

  kelp::testing::LogCapture logs;
  auto registered = register_source("Leaky", "import { secret } from './a/../../../secret';\n"
                                             "export default function Leaky() { return <p>{String(typeof secret)}</p>; }\n");
  const auto lines = logs.lines();
  // Nothing can satisfy the import then, so the component does not load.
  ASSERT_FALSE(registered);
  EXPECT_TRUE(has(registered.error().message(), "Module not found")) << registered.error().display();
  bool refused = false;
  for (const auto& line : lines)
    refused = refused || has(line, "[RSC] Warning: Failed to register dependency './a/../../../secret' for component "
                                   "'Leaky': Validation error: Dependency './a/../../../secret' leaves the working directory");
  EXPECT_TRUE(refused);
  // Leaky keeps its record after the failed load, and nothing was registered for the refused
  // import.
  EXPECT_EQ(list_component_ids(*renderer_), std::vector<std::string>{"Leaky"});
}

TEST_F(RendererTest, ASelfImportWarnsOnceAndStillLoads) {
  write_file(root_ / "src/components/Loop.tsx",
             "import * as self from './Loop';\n"
             "export default function Loop() { return <p>{typeof self.default}</p>; }\n");
  ::testing::internal::CaptureStderr();
  // Registering Outer pulls in Loop, which then depends on itself. The warning goes to stderr, so
  // it is caught there and not with the log capture used elsewhere.
  auto registered = register_source("Outer", "import Loop from './Loop';\n"
                                             "export default function Outer() { return <Loop />; }\n");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(registered) << registered.error().display();
  const std::string warning = "Warning: Circular dependency detected for component: components_Loop\n";
  ASSERT_NE(err.find(warning), std::string::npos) << err;
  // Searches from one past the first match, so a second warning for the same cycle fails the test.
  EXPECT_EQ(err.find(warning, err.find(warning) + 1), std::string::npos) << err;
  // The self import has to yield the real module: typeof its default export is "function", not
  // "undefined".
  EXPECT_TRUE(has(render_text("Outer"), "function"));
}

TEST_F(RendererTest, AfterAForcedRestartComponentsAreLoadedAgainAndWork) {
  ASSERT_TRUE(register_file("Home", "src/pages/Home.tsx"));
  const auto before = renderer_->runtime.current_generation();
  // A copy of the handle, so the short timeout applies to the runaway script and the renderer
  // keeps its own.
  runtime::JsRuntimeHandle impatient = renderer_->runtime;
  impatient.timeout_ms = 300;
  auto spun = await(runtime::execute_script_with_timeout(impatient, "runaway", "for (;;) {}"));
  ASSERT_FALSE(spun);
  EXPECT_EQ(spun.error().kind(), ServerError::Kind::Timeout);
  // Running one more script shows that a working instance is back before the generations are
  // compared.
  ASSERT_TRUE(run("after_restart", "1"));
  ASSERT_GT(renderer_->runtime.current_generation(), before);

  // The new instance knows none of the modules, so the records are what the components are loaded
  // from again.
  auto reloaded = await(reload_after_restart(*renderer_));
  ASSERT_TRUE(reloaded) << reloaded.error().display();
  EXPECT_TRUE(has(render_text("Home"), "KELP HOME"));
  EXPECT_TRUE(await(load_component(*renderer_, "components_Card")));
  // Nothing more to do while the instance lives.
  recording_->forget();
  ASSERT_TRUE(await(reload_after_restart(*renderer_)));
  // No script at all may run on a second call, so calling it when nothing restarted costs no
  // runtime work.
  EXPECT_TRUE(calls().empty());
}

// A module that never returns stops the instance; it is loaded by no later
// restart, lookup or registration until it is posted again.
TEST_F(RendererTest, AModuleThatStopsTheRuntimeIsNotLoadedAgainUntilPostedAgain) {
  ASSERT_TRUE(register_source("Fine", "export default function Fine() { return <p>fine</p>; }"));
  // Set on the renderer itself this time, because the endless loop runs inside a registration,
  // which uses that handle.
  renderer_->runtime.timeout_ms = 500;
  auto spun = register_source("Spin", "while (true) {}\nexport default function Spin() { return <p>spin</p>; }\n");
  ASSERT_FALSE(spun);
  EXPECT_TRUE(has(spun.error().message(), "timed out")) << spun.error().display();
  EXPECT_TRUE(renderer_->registry->registry.is_component_failed("Spin"));
  // The failure is a mark on the record and does not remove it. That is why the lookup further
  // down can name the reason and does not answer that the component is unknown.
  EXPECT_TRUE(is_component_registered(*renderer_, "Spin"));

  // From here the recording covers the three ways back in: the reload after a restart, a direct
  // load and the registration of another component. The loop below checks that none of them ran
  // Spin's load script.
  recording_->forget();
  ASSERT_TRUE(await(reload_after_restart(*renderer_)));
  EXPECT_TRUE(has(render_text("Fine"), "fine"));
  auto refused = await(load_component(*renderer_, "Spin"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(has(refused.error().message(), "stopped the runtime while loading")) << refused.error().message();
  ASSERT_TRUE(register_source("Other", "export default function Other() { return <p>other</p>; }"));
  for (const auto& call : calls()) EXPECT_FALSE(has(call, "load_Spin.js")) << call;

  // The normal limit is back before Spin is posted again, so its load is not judged by the short
  // one.
  renderer_->runtime.timeout_ms = runtime::kDefaultJsTimeoutMs;
  ASSERT_TRUE(register_source("Spin", "export default function Spin() { return <p>spins no more</p>; }\n"));
  EXPECT_TRUE(has(render_text("Spin"), "spins no more"));
}

TEST_F(RendererTest, AFailedImportIsReportedWithItsErrorWithoutRestartingTheRuntime) {
  ASSERT_TRUE(register_source("Fine", "export default function Fine() { return <p>fine</p>; }"));
  // A module that throws gives control back, unlike one that loops, so the instance survives: the
  // generation must stay the same and Fine must render without a reload.
  const auto generation = renderer_->runtime.current_generation();
  auto failed = register_source("Throws", "throw new Error('boom at evaluation');\n"
                                          "export default function Throws() { return <p>never</p>; }\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ServerError::Kind::JsExecution);
  EXPECT_TRUE(has(failed.error().message(), "Component verification failed for 'Throws': Failed to load module Throws"));
  EXPECT_TRUE(has(failed.error().message(), "boom at evaluation")) << failed.error().message();
  EXPECT_EQ(renderer_->runtime.current_generation(), generation);
  EXPECT_TRUE(has(render_text("Fine"), "fine"));

  // The broken one is tried again with every registration, but its failure
  // is not the next component's.
  kelp::testing::LogCapture logs;
  // The retry of Throws fails again while Next is registered. That failure belongs in the log and
  // must not become the result for Next.
  auto next = register_source("Next", "export default function Next() { return <p>next</p>; }");
  const auto lines = logs.lines();
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_TRUE(has(render_text("Next"), "next"));
  EXPECT_FALSE(renderer_->registry->registry.is_component_loaded("Throws"));
  bool logged = false;
  for (const auto& line : lines) logged = logged || has(line, "[RSC] Failed to load component 'Throws': ");
  EXPECT_TRUE(logged);
}

TEST_F(RendererTest, AnIdNamingAGlobalOfTheRuntimeIsRefusedBeforeAnythingIsDeleted) {
  // One built-in of the language and two names from the renderer's own set-up: ids share the
  // runtime's global namespace with all of them.
  for (const char* id : {"Map", "renderToRSC", "__rsc_modules"}) {
    auto refused = register_source(id, "export default function X() { return <p>x</p>; }");
    ASSERT_FALSE(refused) << id;
    EXPECT_TRUE(has(refused.error().message(), "names a global of the runtime")) << refused.error().message();
  }
  // Joins the three types to "function" + "function" + "object". A global that had been deleted
  // would put "undefined" into the string.
  EXPECT_EQ(run("probe", "typeof Map + typeof renderToRSC + typeof __rsc_modules").value(),
            json::Value("functionfunctionobject"));
  ASSERT_TRUE(register_source("Again", "export default function Again() { return <p>again</p>; }"));
  // The second registration of the same id shows that replacing a component still works after the
  // refusals.
  ASSERT_TRUE(register_source("Again", "export default function Again() { return <p>again 2</p>; }"));
  EXPECT_TRUE(has(render_text("Again"), "again 2"));
}

TEST_F(RendererTest, LoadingAnUnregisteredOrLoadedComponent) {
  auto missing = await(load_component(*renderer_, "Nobody"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "Not found: Component not registered: Nobody");
  // The one script is the set-up of the registries, which runs before the record is looked up;
  // nothing is loaded for an unknown id.
  EXPECT_EQ(calls(), std::vector<std::string>{"init_global_registries.js"});

  ASSERT_TRUE(register_source("Fine", "export default function Fine() { return <p>fine</p>; }"));
  recording_->forget();
  ASSERT_TRUE(await(load_component(*renderer_, "Fine")));
  // The same single script for a loaded component: its module is not run a second time.
  EXPECT_EQ(calls(), std::vector<std::string>{"init_global_registries.js"});
}

TEST_F(RendererTest, DevelopmentAutoRegistrationSearchesTheFourDirectoriesInOrder) {
  // The directory counts for more than the extension: components is searched before pages, so
  // Card.js there wins over Card.tsx in pages.
  write_file(root_ / "examples/basic-vite-rsc/src/components/Card.js",
             "export default function Card() { return <p>from js</p>; }\n");
  write_file(root_ / "examples/basic-vite-rsc/src/pages/Card.tsx",
             "export default function Card() { return <p>from tsx</p>; }\n");
  write_file(root_ / "docs/src/pages/Other/index.tsx", "export default function Other() { return <p>other</p>; }\n");
  auto found = await(find_component(*renderer_, "Card.tsx"));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found.value(), "Card");
  EXPECT_TRUE(has(render_text("Card"), "from js"));
  // A backslash separates path parts too, so the last part, Other, is searched for and found as a
  // directory with an index file.
  found = await(find_component(*renderer_, "docs\\Other"));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(found.value(), "Other");

  // A directory whose name looks like a source file. It is taken as the match and then cannot be
  // read, which must surface as an I/O error and not as "not found".
  fs::create_directories(root_ / "examples/basic-vite-rsc/src/components/Folder.tsx");
  auto folder = await(load_component_source(*renderer_, "Folder"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), ServerError::Kind::IoError);
  EXPECT_TRUE(has(folder.error().message(), "Failed to read ")) << folder.error().message();

  // Reachable by climbing out of the first search directory, which no probe does.
  write_file(root_ / "Secret.tsx", "export default function Secret() { return <p>secret</p>; }\n");
  // From examples/basic-vite-rsc/src/components, four steps up lead to the root, exactly where
  // Secret.tsx lies. The file exists, so the answer "not found" comes from the lookup and not from
  // a missing file.
  auto escaping = await(find_component(*renderer_, "../../../../Secret"));
  ASSERT_FALSE(escaping);
  EXPECT_EQ(escaping.error().kind(), ServerError::Kind::NotFound);
}

TEST_F(RendererTest, ProductionLookupTouchesNoFiles) {
  write_file(root_ / "examples/basic-vite-rsc/src/components/Card.tsx",
             "export default function Card() { return <p>card</p>; }\n");
  // Set after the file is written, so the source on disk is there to be found if the lookup
  // looked.
  renderer_->production = true;
  auto found = await(find_component(*renderer_, "Card.tsx"));
  ASSERT_FALSE(found);
  // The message lists the tried ids in order: the request as given, then without its extension.
  EXPECT_EQ(found.error().display(), "Not found: Component not found: Card.tsx (tried: Card.tsx, Card)");
  EXPECT_TRUE(calls().empty());
  ASSERT_TRUE(register_source("Card", "export default function Card() { return <p>card</p>; }"));
  // The same request now succeeds through its second form, Card, which has a record.
  found = await(find_component(*renderer_, "Card.tsx"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found.value(), "Card");
}

TEST(ComponentIdCandidates, FormsOfARequestedId) {
  // Each form is cut from the id as given, not from another form, so the first row has no plain
  // Home.tsx and the second no plain Home. Extensions are stripped repeatedly, taking a.ts.ts
  // straight to a, and an empty form is kept.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"pages/Home.tsx#main", {"pages/Home.tsx#main", "pages/Home.tsx", "Home.tsx#main"}},
      {"pages\\Home.tsx", {"pages\\Home.tsx", "Home.tsx", "pages\\Home"}},
      {"a.ts.ts", {"a.ts.ts", "a"}},
      {".tsx", {".tsx", ""}},
      {"dir/", {"dir/", ""}},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(component_id_candidates(id), expected) << id;
}

TEST(DependencyComponentId, FromThePathUnderTheSourceRoot) {
  const fs::path src = "/app/src";
  // Slashes become underscores and the extension goes. An index file keeps its name in the id, so
  // Card/index.tsx and Card.tsx get different ids.
  EXPECT_EQ(dependency_component_id("/app/src/components/Button.tsx", src), "components_Button");
  EXPECT_EQ(dependency_component_id("/app/src/Button.tsx", src), "Button");
  EXPECT_EQ(dependency_component_id("/app/src/components/Card/index.tsx", src), "components_Card_index");
}

}  // namespace
}  // namespace kelp::rsc::testing
