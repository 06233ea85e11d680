// The client registry, the renderer layer's entry checks and its render
// statistics.
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/ext/kelp/kelp_extension.h"
#include "runtime/ext/renderer_layer/renderer_layer_extensions.h"
#include "runtime/ext/renderer_layer_support.h"

namespace kelp::runtime::testing {
namespace {

// The cases run in order on one instance, so the registry carries over between them. The id 'b-1'
// from the first case is still known when isClientComponent('b-1') is asked, and it is in the copy
// taken by the last case. Moving or removing the first case breaks both, and the clearing case has
// to stay last.
TEST(ClientRegistry, RegistersByIdNameAndPath) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // A path whose file is index takes its name from the folder, so 'src/Button/index.tsx' gives
  // Button, while a bare 'index.tsx' has no folder to name it. A module registers its functions
  // only: default goes by the file name Menu, Item by its own name, and the number SIZE is
  // skipped. The path then maps to Item, because the later registration replaces the earlier one.
  // In the stale-name case join() prints null and undefined both as empty text, so "|" accepts
  // either.
  run_cases(*rt, {
      {"name from an index path", "registerClientComponent('b-1', 'src/Button/index.tsx'); __clientComponentNames.Button",
       "b-1"},
      {"bare index path gives no name", "registerClientComponent('i-1', 'index.tsx'); 'index' in __clientComponentNames",
       "false"},
      {"function name and path name", "function Counter() {} registerClientComponent('counter-1', 'C:\\\\app\\\\Clicker.jsx', Counter); "
                                      "[__clientComponentNames.Counter, __clientComponentNames.Clicker, "
                                      "__clientComponents['counter-1'].component === Counter].join()",
       "counter-1,counter-1,true"},
      {"same path, later id", "registerClientComponent('x-1', '/same.tsx'); registerClientComponent('x-2', '/same.tsx'); "
                              "__clientComponentPaths['/same.tsx']",
       "x-2"},
      {"missing path warns and stores nothing",
       "lines(); const r = createClientReference('nopath', ''); "
       "[r.$$id, isClientComponent(r), 'nopath' in __clientComponents, lines()].join('|')",
       "nopath|true|false|registerClientComponent: componentId and componentPath are required"},
      {"marks only on functions", "const f = () => {}; markAsClientComponent(f, 'f-1'); markAsClientComponent({}, 'o'); "
                                  "[f.__isClientComponent, f.__clientComponentId, isClientComponent(f), "
                                  "isClientComponent({__isClientComponent: true}), isClientComponent('b-1')].join()",
       "true,f-1,true,false,true"},
      {"stale name gives no id", "function Gone() {} registerClientComponent('gone', '/g.tsx', Gone); "
                                 "delete __clientComponents.gone; [getClientComponentId(Gone), getClientComponentInfo(Gone)].join('|')",
       "|"},
      {"info of an unregistered reference",
       "JSON.stringify(getClientComponentInfo({$$typeof: Symbol.for('react.client.reference'), $$async: true, name: 'n'}))",
       "{\"id\":\"n\",\"path\":\"async\",\"type\":\"client\",\"component\":{\"$$async\":true,\"name\":\"n\"},\"registered\":false}"},
      {"module exports", "registerClientComponentFromModule('/ui/Menu.tsx', {default() {}, Item() {}, SIZE: 2}); "
                         "[Object.keys(__clientComponents).filter((k) => ['Menu', 'Item', 'SIZE'].includes(k)), "
                         "__clientComponentPaths['/ui/Menu.tsx']].join('|')",
       "Menu,Item|Item"},
      {"clearing leaves earlier copies", "const copy = listClientComponents(); clearClientComponents(); "
                                         "['b-1' in copy, Object.keys(listClientComponents()).length].join()",
       "true,0"},
  });
}

TEST(ClientRegistry, RenderStatistics) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // Taking renderToString away leaves renderToHTML to its own renderer. Card reaches 2 through
  // that render and the direct __track_rsc_render call, and totalRenders counts both, while
  // rscRenders counts one. The last element shows that PromiseManager.track and
  // __track_component_render remain two separate functions.
  EXPECT_EQ(eval(*rt, R"(
    ReactDOMServer.renderToString = undefined;
    renderToHTML(React.createElement(function Card() { return 'c'; }));
    __track_rsc_render('Card');
    JSON.stringify([__rsc_renderer_initialized, __rsc_component_renders.get('Card'), __rsc_render_statistics,
                    PromiseManager.track !== __track_component_render]);
  )"),
            R"([true,2,{"totalRenders":2,"successfulRenders":0,"failedRenders":0,"suspenseResolves":0,"rscRenders":1},true])");
}

// Each case blanks the source of one module and expects Runtime::create to fail with the message
// for the global that module would have defined.
TEST(RendererLayer, FailedEntryCheckFailsInstanceCreation) {
  struct Case {
    const char* emptied;
    const char* message;
  };
  const Case cases[] = {
      {"ext:init_rsc_renderer/render_to_html.js", "renderToHTML not initialized - render_to_html.js may have failed to load"},
      {"ext:init_rsc_renderer/rsc_traversal.js", "renderToRSC not initialized - rsc_traversal.js may have failed to load"},
      {"ext:init_rsc_renderer/client_registry.js",
       "registerClientComponent not initialized - client_registry.js may have failed to load"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.emptied);
    std::vector<Extension> list{ext::kelp_extension()};
    for (auto& e : ext::renderer_layer_extensions()) {
      // Only the source is emptied. The module keeps its specifier and its place in the extension,
      // so loading still finds it, and the failure comes from the entry check and not from an
      // unresolved import.
      for (auto& m : e.modules)
        if (m.specifier == c.emptied) m.source = "";
      list.push_back(std::move(e));
    }
    RuntimeOptions options;
    // The options take the list by move, which is why every case builds a new one.
    options.extensions = std::move(list);
    auto created = Runtime::create(std::move(options));
    // This has to be an ASSERT, since error() on the next line is only meaningful when creation
    // failed. The message is searched for as a part of the text, so whatever the core adds around
    // it does not matter.
    ASSERT_FALSE(created);
    EXPECT_NE(created.error().display().find(c.message), std::string::npos) << created.error().display();
  }
  // The untouched layer starts on the base extension alone.
  std::vector<Extension> list{ext::kelp_extension()};
  for (auto& e : ext::renderer_layer_extensions()) list.push_back(std::move(e));
  auto rt = make_runtime(std::move(list));
  ASSERT_TRUE(rt);
  // The script ends in an array, which is compared in its text form, the elements joined by
  // commas.
  EXPECT_EQ(eval(*rt, "[typeof renderToRSC, typeof PromiseManager, typeof ServerFunctions, typeof React.createElement]"),
            "function,object,object,function");
}

}  // namespace
}  // namespace kelp::runtime::testing
