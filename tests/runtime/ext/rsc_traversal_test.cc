// renderToRSC, traverseToRSC and renderToRSCAsync: the element tree, client
// references, the depth limit, Suspense records and async components.
#include <gtest/gtest.h>

#include "runtime/ext/renderer_layer_support.h"

namespace kelp::runtime::testing {
namespace {

// Compared as JSON text, so the properties must stand in the order in which the renderer writes
// them.
constexpr const char* kErrorStyle = R"({"color":"red","border":"1px solid red","padding":"10px","margin":"10px"})";

// Builds the masked text of the element that stands in for a failed component: a red box holding
// an h3 and a p whose keys extend the box's own id. The message goes in as it is, so use only text
// that needs no JSON escapes.
std::string error_element(const std::string& name, const std::string& message) {
  return std::string(R"(["$","div","error-ID",{"style":)") + kErrorStyle +
         R"(,"children":[["$","h3","error-ID-h3",{"children":"Error in )" + name +
         R"("}],["$","p","error-ID-p",{"children":")" + message + R"("}]]}])";
}

// Feeds single elements through the synchronous entry and compares the masked JSON. A converted
// element is an array of "$", type, key and props.
TEST(RscTraversal, ConvertsElements) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  struct Case {
    const char* what;
    const char* element;
    std::string expected;
  };
  // Edge values to keep: 0 and true stay, while false and '' come out as null, so the positions of
  // the other children do not move. A fragment or provider gives a bare array. A component that
  // returns its own element ends as null instead of recursing for ever. JSON drops a symbol value,
  // which is why the symbol-typed object shows only its props.
  const Case cases[] = {
      {"null", "null", "null"},
      {"plain object passes", "({a: 1})", R"({"a":1})"},
      {"host element, children kept in order, 0 kept",
       "h('div', {className: 'c', style: {color: 'red'}}, 'x', 0, false, true, '')",
       R"(["$","div","element-ID",{"className":"c","style":{"color":"red"},"children":["x",0,null,true,null]}])"},
      {"no children prop without children", "h('p', null)", R"(["$","p","element-ID",{}])"},
      {"single child 0", "h('p', {children: 0})", R"(["$","p","element-ID",{"children":0}])"},
      {"own key", "h('li', {key: 'k'}, 'a')", R"(["$","li","k",{"key":"k","children":["a"]}])"},
      {"plain form with children beside props", "({type: 'span', props: {id: 1}, children: ['a']})",
       R"(["$","span","element-ID",{"id":1,"children":["a"]}])"},
      {"fragment", "h(React.Fragment, null, 'a', h('b'))", R"(["a",["$","b","element-ID",{}]])"},
      {"provider passes its children", "h({$$typeof: Symbol.for('react.provider')}, {value: 1}, 'x')", R"(["x"])"},
      {"function component", "h(({n}) => h('i', null, n), {n: 2})", R"(["$","i","element-ID",{"children":[2]}])"},
      {"component returning its own element", "(() => { let self; self = h(() => self); return self; })()", "null"},
      {"symbol-typed plain object passes", "({type: Symbol('react.fragment'), props: {}})", R"({"props":{}})"},
      {"unknown type",
       "h(Symbol.for('other'))",
       R"(["$","div","element-ID",{"className":"rsc-unknown-component","data-rsc-error":"unknown-component-type",)"
       R"("style":{"border":"2px dashed #74b9ff","padding":"8px","margin":"4px","backgroundColor":"#e6f3ff",)"
       R"("color":"#0984e3"},"children":"WARNING: Unknown component type"}])"},
      {"throwing function component", "h(function Broken() { throw new Error('bad'); })",
       error_element("Broken", "bad")},
      {"throwing async-marked server component",
       "h(Object.assign(function Srv() { throw new Error('down'); }, {__isServerComponent: true}))",
       error_element("Srv", "down")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(eval(*rt, std::string("norm(renderToRSC(") + c.element + "))"), c.expected);
  }
  // lines() empties its buffer, so these two entries are all that the whole table logged, in table
  // order. The unknown type shows in the tree but gives no error or warning line.
  EXPECT_EQ(eval(*rt, "lines()"), "Error rendering function component: bad\nError rendering server component: down");
}

TEST(RscTraversal, ClientReferences) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  const std::string unresolved =
      R"(["$","div","element-ID",{"className":"rsc-unresolved-client","data-rsc-error":"unresolved-client-component",)"
      R"("style":{"border":"2px dashed #fdcb6e","padding":"8px","margin":"4px","backgroundColor":"#fff9e6",)"
      R"("color":"#e17055"},"children":"WARNING: Unresolved client component"}])";
  // These registrations and the global ref stay in the runtime and feed the cases below:
  // './src/Foo.tsx#default' leads to foo-id and 'MyCounter' to counter-1.
  ASSERT_EQ(eval(*rt, R"(
    registerClientComponent('counter-1', '/src/Counter.tsx', function Counter() {});
    registerClientComponent('foo-id', '/src/Foo.tsx');
    globalThis.ref = createClientReference('Btn#default', '/src/Btn.tsx');
    'ok';
  )"),
            "ok");
  struct Case {
    const char* what;
    const char* code;
    std::string expected;
  };
  // Props of a client reference cross untouched: the same object, with the icon inside still a
  // React element and not a converted array. An id in the map given as second argument is used for
  // the function of that name; an entry without an id falls back to the name itself. Of the two
  // marked functions, clientThing passes under its name while Thing ends unresolved.
  const Case cases[] = {
      {"reference keeps its props unconverted",
       "(() => { const el = h(ref, {label: 'x', icon: h('i')}); const t = renderToRSC(el); "
       "return [t[1], t[3] === el.props, t[3].icon.$$typeof === Symbol.for('react.element')]; })()",
       R"(["Btn#default",true,true])"},
      {"reference without props", "renderToRSC({$$typeof: Symbol.for('react.element'), type: ref, key: 'k'})",
       R"(["$","Btn#default","k",{}])"},
      {"named in the client component map",
       "renderToRSC(h(function Widget() {}, {a: 1}), {Widget: {id: 'w-1'}})", R"(["$","w-1","element-ID",{"a":1}])"},
      {"map entry without an id", "renderToRSC(h(function Widget() {}), {Widget: {}})[1]", R"("Widget")"},
      {"empty object type stays unresolved", "renderToRSC(h({}, null))", unresolved},
      {"reference without an id", "renderToRSC(h({$$typeof: Symbol.for('react.client.reference')}))", unresolved},
      {"file name of a text type", "renderToRSC(h('./src/Foo.tsx#default', null))[1]", R"("foo-id")"},
      {"Counter in a text type", "renderToRSC(h('MyCounter', null))[1]", R"("counter-1")"},
      {"marked function named client...",
       "renderToRSC(h(Object.assign(function clientThing() {}, {__isClientComponent: true})))[1]",
       R"("clientThing")"},
      {"marked function with another name",
       "renderToRSC(h(Object.assign(function Thing() {}, {__isClientComponent: true})))", unresolved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(eval(*rt, std::string("norm(") + c.code + ")"), c.expected);
  }
}

// Keys of elements without one, error ids and boundary ids: the time of the
// pass and up to nine base-36 characters, different from element to element.
TEST(RscTraversal, GeneratedIdsKeepTheirForm) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // 3,000 items in two passes plus one error id and one boundary id make 6,002. A set of the same
  // size proves that no two are equal, though the items of a pass share its time. Each time must
  // also lie between before and after; up to three offenders would be listed. The error thrown on
  // purpose logs a line, which lines() clears.
  EXPECT_EQ(eval_async(*rt, R"(
    const before = Date.now();
    const items = Array.from({length: 3000}, () => h('li'));
    const trees = [renderToRSC(h('ul', {children: items})), await renderToRSCAsync(h('ul', {children: items}))];
    const failed = renderToRSC(h(function Broken() { throw new Error('x'); }));
    renderToRSC(h(React.Suspense, {fallback: 'wait'}, 'x'));
    const after = Date.now();
    lines();
    const ids = trees.flatMap((tree) => tree[3].children.map((li) => li[2]));
    ids.push(failed[2], __discovered_boundaries.at(-1).id);
    const bad = ids.filter((id) => {
      const m = /^(?:element-|error-|boundary_)(\d+)[-_][0-9a-z]{1,9}$/.exec(id);
      return !m || +m[1] < before || +m[1] > after;
    });
    return JSON.stringify([ids.length, new Set(ids).size, bad.slice(0, 3)]);
  )"),
            R"([6002,6002,[]])");
}

TEST(RscTraversal, DepthLimit) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // Every tree the JSON crossing carries (1,000 levels; an element with a
  // children array takes three) converts whole. A deeper one fails the whole
  // conversion, also from inside a component, which would otherwise stand
  // an error element in for the lost content.
  EXPECT_EQ(eval(*rt, R"(
    const chain = (levels, asArray) => {
      let el = 'leaf';
      for (let i = 0; i < levels; i++) el = h('div', {children: asArray ? [el] : el});
      return el;
    };
    const measure = (tree) => {
      let n = 0;
      for (let node = tree; Array.isArray(node) && node[0] === '$'; n++) {
        node = node[3].children;
        if (Array.isArray(node) && node[0] !== '$') node = node[0];
      }
      return n;
    };
    const failure = (make) => {
      try {
        make();
        return 'converted';
      } catch (e) {
        return e.name + ': ' + e.message;
      }
    };
    JSON.stringify([measure(renderToRSC(chain(500, false))), measure(renderToRSC(chain(340, true))),
                    failure(() => renderToRSC(chain(2000, true))),
                    failure(() => renderToRSC(h(function Wrap() { return chain(2000, false); }))),
                    lines().split('\n').filter((l) => l.includes('depth limit exceeded')).length]);
  )"),
            R"([500,340,"DepthExceeded: Element tree nested more than 2000 levels deep",)"
            R"("DepthExceeded: Element tree nested more than 2000 levels deep",2])");
}

TEST(RscTraversal, SuspenseRecordsAndAsyncChildrenCalledOnce) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // The records live in globals, so they are reset before the render. The outer boundary is
  // recorded before the inner one, which names it as parent. The tree holds the very promises
  // stored in __suspense_promises under the ids of the pending records, and each Data ran once. A
  // promise turns into {} in JSON, so the last step rewrites it as P to keep the expected text
  // readable.
  EXPECT_EQ(eval(*rt, R"(
    Object.assign(globalThis, {__discovered_boundaries: [], __pending_promises: [], __suspense_promises: {},
                               __current_boundary_id: null});
    let calls = 0;
    async function Data({n}) { calls++; return h('b', null, n); }
    const tree = renderToRSC(h('main', null,
        h(React.Suspense, {fallback: h('p', null, 'outer')}, h(Data, {n: 1}),
          h(React.Suspense, {fallback: 'inner'}, h(Data, {n: 2})))));
    const [outer, inner] = __discovered_boundaries;
    const outerNode = tree[3].children[0];
    const innerNode = outerNode[3].children[1];
    const p = __pending_promises;
    JSON.stringify({
      sync: !(tree instanceof Promise),
      calls,
      parents: [outer.parentId, inner.parentId === outer.id],
      outerFallback: norm(outer.fallback),
      innerFallback: inner.fallback,
      nodeIds: [outerNode[3].boundaryId === outer.id, innerNode[3].boundaryId === inner.id],
      pending: p.map((r) => [r.boundaryId === (r === p[0] ? outer.id : inner.id), r.componentPath]),
      promisesInTree: [outerNode[3].children[0] === __suspense_promises[p[0].id],
                       innerNode[3].children[0] === __suspense_promises[p[1].id]],
      current: __current_boundary_id,
      node: norm(innerNode).replace(/"children":\[\{\}\]/, '"children":[P]'),
    });
  )"),
            R"({"sync":true,"calls":2,"parents":[null,true],"outerFallback":"[\"$\",\"p\",\"element-ID\",)"
            R"({\"children\":[\"outer\"]}]","innerFallback":"inner","nodeIds":[true,true],)"
            R"("pending":[[true,"Data"],[true,"Data"]],"promisesInTree":[true,true],"current":null,)"
            R"("node":"[\"$\",\"react.suspense\",null,{\"fallback\":\"inner\",\"children\":[P],)"
            R"(\"boundaryId\":\"boundary_ID\"}]"})");
}

TEST(RscTraversal, RejectingAsyncComponentsDoNotFailTheLoop) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // Kept for a streamed render, whose promise tasks read them.
  ASSERT_EQ(eval(*rt, R"(
    globalThis.__suspense_promises = {};
    globalThis.__streaming_render_active = true;
    async function Fails() { throw new Error('late'); }
    renderToRSC(h('div', null, h(Fails), h(React.Suspense, {fallback: 'f'}, h(Fails))));
    ReactDOMServer.renderToString(h(React.Suspense, {fallback: 'f'}, h(Fails)));
    globalThis.__streaming_render_active = false;
    Object.keys(__suspense_promises).length;
  )"),
            "2");
  // Nothing awaits the three promises yet, so the loop has to end without an error although all of
  // them reject.
  EXPECT_EQ(run_loop(*rt), "");
  // Their readers still see the rejections.
  EXPECT_EQ(eval_async(*rt, "return (await Promise.allSettled(Object.values(__suspense_promises)))"
                            ".map((o) => o.reason.message).join();"),
            "late,late");
}

TEST(RscTraversal, PromisesOfOtherRendersGoOnceSettled) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // Each of the 100 rounds stores two promises from renderToRSC and one from renderToString, and
  // only renderToRSC adds pending records. With Never that makes 100 x 3 + 1 = 301 and 100 x 2 + 1
  // = 201. The count is taken in the same script, before any promise reaction can run and remove
  // an entry.
  ASSERT_EQ(eval(*rt, R"(
    Object.assign(globalThis, {__suspense_promises: {}, __pending_promises: [], __discovered_boundaries: []});
    async function Data() { return 1; }
    async function Fails() { throw new Error('late'); }
    async function Never() { await new Promise(() => {}); }
    for (let i = 0; i < 100; i++) {
      renderToRSC(h(React.Suspense, {fallback: 'f'}, h(Data), h(Fails)));
      ReactDOMServer.renderToString(h(React.Suspense, {fallback: 'f'}, h(Fails)));
    }
    renderToRSC(h(React.Suspense, {fallback: 'f'}, h(Never)));
    [Object.keys(__suspense_promises).length, __pending_promises.length].join();
  )"),
            "301,201");
  // Settling takes effect here. Fulfilled and rejected promises alike must leave both tables.
  EXPECT_EQ(run_loop(*rt), "");
  // Only the promise that never settles is left.
  EXPECT_EQ(eval(*rt, "[Object.keys(__suspense_promises).length, __pending_promises.length].join()"), "1,1");
}

TEST(RscTraversal, AsyncEntryAwaitsNestedComponents) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // The synchronous pass leaves Outer as a promise in the tree and records one pending entry, for
  // the Inner inside Suspense. The asynchronous pass waits for everything: Outer resolves to a
  // section whose Inner gets id 2, the promise in the nested array becomes "t", and the boundary
  // holds its finished child beside the fallback.
  EXPECT_EQ(eval_async(*rt, R"(
    Object.assign(globalThis, {__discovered_boundaries: [], __pending_promises: [], __suspense_promises: {}});
    async function Inner({id}) { await null; return h('span', null, 'user ' + id); }
    async function Outer() {
      const x = await Promise.resolve(2);
      return h('section', null, h(Inner, {id: x}), [Promise.resolve('t')]);
    }
    const App = () => h('div', null, h(Outer), h(React.Suspense, {fallback: 'wait'}, h(Inner, {id: 3})));
    const sync = renderToRSC(h(App));
    const pendingAfterSync = __pending_promises.length;
    const tree = await renderToRSCAsync(h(App));
    return JSON.stringify([sync[3].children[0] instanceof Promise, pendingAfterSync, __pending_promises.length,
                           norm(tree)]);
  )"),
            // The sync render's pending record goes once its promise has settled.
            R"([true,1,0,"[\"$\",\"div\",\"element-ID\",{\"children\":[[\"$\",\"section\",\"element-ID\",)"
            R"({\"children\":[[\"$\",\"span\",\"element-ID\",{\"children\":[\"user 2\"]}],[\"t\"]]}],)"
            R"([\"$\",\"react.suspense\",null,{\"fallback\":\"wait\",\"children\":[[\"$\",\"span\",\"element-ID\",)"
            R"({\"children\":[\"user 3\"]}]],\"boundaryId\":\"boundary_ID\"}]]}]"])");
  // Client props are passed through as they are, frozen or not.
  EXPECT_EQ(eval_async(*rt, R"(
    const props = Object.freeze({n: Object.freeze([1])});
    const el = {$$typeof: Symbol.for('react.element'), type: createClientReference('Btn#default', '/b.tsx'), key: 'c', props};
    const tree = await renderToRSCAsync(h('div', null, el, Promise.resolve('p')));
    return JSON.stringify([tree[3].children[0][3] === props, tree[3].children]);
  )"),
            R"([true,[["$","Btn#default","c",{"n":[1]}],"p"]])");
}

TEST(RscTraversal, AsyncEntryRetriesComponentsThatSuspend) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // Profile suspends on getUser and is run again, yet calls stays 1, so the retry must get the
  // same result instead of starting a new request. Suspending logs nothing; the one line is the
  // real failure. The long index path reads the error box of the third child: its props, then the
  // p, then the message "nope".
  EXPECT_EQ(eval_async(*rt, R"(
    let calls = 0;
    registerModule({ async getUser(id) { calls++; return { name: 'Ann ' + id }; } }, 'users');
    const getUser = getServerFunction('getUser');
    const ready = Promise.resolve('v');
    const failing = Promise.reject(new Error('nope'));
    function Profile() { return h('p', null, use(getUser(7)).name); }
    function Plain() { return use(ready); }
    function Failing() { return use(failing); }
    const tree = await renderToRSCAsync(h('div', null, h(Profile), h(Plain), h(Failing)));
    return JSON.stringify([calls, norm(tree[3].children.slice(0, 2)), tree[3].children[2][3].children[1][3].children,
                           lines()]);
  )"),
            R"([1,"[[\"$\",\"p\",\"element-ID\",{\"children\":[\"Ann 7\"]}],\"v\"]","nope",)"
            R"("Error rendering function component: nope"])");
}

}  // namespace
}  // namespace kelp::runtime::testing
