// The React shim (createElement, ReactDOMServer) and renderToHTML with its
// own renderer, in a runtime instance of the full extension list.
#include <gtest/gtest.h>

#include "runtime/ext/renderer_layer_support.h"

namespace kelp::runtime::testing {
namespace {

// Checks the shim's renderToString. Its output differs in details from that of renderToHTML's own
// renderer, for instance in the blank before "/>" on void tags, so expected texts cannot be
// carried over from one to the other.
TEST(ReactShim, RendersEscapedHtml) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // The ampersand has to be escaped before the other characters, or the entities just written
  // would be escaped again. A text that already reads "&lt;" becomes "&amp;lt;", so it displays as
  // it was typed. Among attributes, true gives the bare name, false drops the attribute, and key
  // and __x are not written. Among children, the number 0 is text while false and null vanish.
  run_cases(*rt, {
      {"escaping and class", "ReactDOMServer.renderToString(h('div', {className: 'a'}, 'x<y'))",
       "<div class=\"a\">x&lt;y</div>"},
      {"escaping order", "ReactDOMServer.renderToString(h('p', {title: `&<>\"'`}, `&lt; \"'`))",
       "<p title=\"&amp;&lt;&gt;&quot;&#39;\">&amp;lt; &quot;&#39;</p>"},
      {"void tag with bare attribute", "ReactDOMServer.renderToString(h('input', {disabled: true, value: 3}))",
       "<input disabled value=\"3\" />"},
      {"false attribute dropped", "ReactDOMServer.renderToString(h('input', {disabled: false, key: 'k', __x: 1}))",
       "<input />"},
      {"void tag drops children", "ReactDOMServer.renderToString(h('img', {src: 's'}, 'child'))",
       "<img src=\"s\" />"},
      {"htmlFor and inner html", "ReactDOMServer.renderToString(h('label', {htmlFor: 'i', dangerouslySetInnerHTML: {__html: '<b>'}}))",
       "<label for=\"i\"><b></label>"},
      {"function prop as escaped source", "ReactDOMServer.renderToString(h('a', {onClick: function f() { return 1 < 2; }}))",
       "<a onClick=\"function f() { return 1 &lt; 2; }\"></a>"},
      {"0 renders, false does not", "ReactDOMServer.renderToString(h('p', null, 0, false, null, 'a'))", "<p>0a</p>"},
      {"single child 0", "ReactDOMServer.renderToString({type: 'p', props: {children: 0}})", "<p>0</p>"},
      {"foreign symbol type", "ReactDOMServer.renderToString(h(Symbol.for('other'), null, 'x'))", ""},
      {"fragment and components", "ReactDOMServer.renderToString(h(React.Fragment, null, h(({n}) => h('b', null, n), {n: 2}), 'z'))",
       "<b>2</b>z"},
      {"plain element with children beside props", "ReactDOMServer.renderToString({type: 'i', props: {}, children: ['k']})",
       "<i>k</i>"},
  });
}

// Children and cloneElement as React has them: keys, counts, nulls, and
// the element shapes of the stubs turned into JSX-shaped elements.
TEST(ReactShim, ChildrenAndCloneElementFollowReact) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // A key starts with a dot, then the position, or "$" and the child's own key. In an own key "="
  // becomes "=0" and ":" becomes "=2", so "x=y:z" gives ".$x=0y=2z"; the colon is reserved for
  // nesting, as in ".2:0". If the callback returns an element with a new key, that key comes first
  // with its slash doubled: "n/m" on child "k" gives "n//m/.$k". Counting includes null and false,
  // so [null, 'a', [false, 1]] counts 4, of which toArray keeps two.
  run_cases(*rt, {
      {"keys by position, own key, nesting", "JSON.stringify(React.Children.map(" "[h('a'), h('b', {key: 'x=y:z'}), [h('c')]], (c) => c).map((c) => c.key))",
       R"([".0",".$x=0y=2z",".2:0"])"},
      {"mapped arrays and carried keys",
       "JSON.stringify(React.Children.map(" "[h('a', {key: 'k'})], (c) => [React.cloneElement(c, {key: 'n/m'}), 't']).map((c) => c.key ?? c))",
       R"([".$k/.$n/m","t"])"},
      {"a new key is carried before the child's",
       "JSON.stringify(React.Children.map(" "[h('a', {key: 'k'})], (c) => React.cloneElement(c, {key: 'n/m'})).map((c) => c.key))",
       R"(["n//m/.$k"])"},
      {"null and undefined children pass through", "JSON.stringify([React.Children.map(null, (c) => c), "
       "React.Children.map(undefined, (c) => c) === undefined])", "[null,true]"},
      {"count counts nulls in lists, toArray drops them",
       "JSON.stringify([React.Children.count([null, 'a', [false, 1]]), React.Children.count(null), "
       "React.Children.toArray([null, 'a', [false, 1]])])", R"([4,0,["a",1]])"},
      {"forEach passes index", "(() => { const seen = []; React.Children.forEach(['a', 'b'], (c, i) => seen.push(c + i)); "
       "return seen.join(); })()", "a0,b1"},
      {"only wants one element", "(() => { try { React.Children.only(['a']); } catch (e) { return e.message; } })()",
       "React.Children.only expected to receive a single React element child."},
      {"plain objects are no children", "(() => { try { React.Children.map({a: 1}, (c) => c); } catch (e) { "
       "return e.message.slice(0, 34); } })()", "Objects are not valid as a React c"},
      {"clone keeps and overrides", "JSON.stringify((({key, ref, props}) => [key, ref, props])("
       "React.cloneElement(h('p', {id: 'a', key: 'k'}, 'x'), {id: 'b', ref: 'r'}, 'y')))",
       R"(["k","r",{"id":"b","key":"k","children":"y"}])"},
      {"clone of a plain element", "JSON.stringify((({$$typeof, key, props}) => [$$typeof === Symbol.for('react.element'), "
       "key, props])(React.cloneElement({type: 'i', props: {}, children: ['k']}, {key: 1})))",
       R"([true,"1",{"children":["k"]}])"},
      {"validity", "JSON.stringify([h('p'), {type: 'p', props: {}}, {type: 'p'}, 'p', null].map(React.isValidElement))",
       "[true,true,false,false,false]"},
  });
}

TEST(ReactShim, CreateElementShape) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // Children passed as arguments are stored as an array even when there is only one, so props
  // holds ["a"], while a children prop is kept as given, here the plain text "own". The values of
  // key and ref are copied onto the element and also stay in props. Suspense called directly
  // returns its children, or null without any.
  EXPECT_EQ(eval(*rt, R"(
    const a = h('p', null, 'a');
    const b = h('p', {key: 'k', ref: 'r', children: 'own'});
    JSON.stringify([a.$$typeof === Symbol.for('react.element'), a.props, a.key, a.ref, b.key, b.ref, b.props,
                    React.Fragment === Symbol.for('react.fragment'), React.Suspense.name, React.Suspense({}),
                    React.Suspense({children: 'c'})]);
  )"),
            R"([true,{"children":["a"]},null,null,"k","r",{"key":"k","ref":"r","children":"own"},true,"Suspense",null,"c"])");
}

TEST(ReactShim, SuspenseFallbackForPendingComponents) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // The promise table is replaced first so that the counts start at zero. Slow never settles.
  // Inside a boundary only the boundary's content gives way to the fallback, and the surrounding
  // main stays; without a boundary the whole output is empty. Both renders record a promise, hence
  // 1 and then 2, whereas renderToStaticMarkup records none and the count stays at 2. A promise
  // used as a child counts as pending too and adds the third entry.
  EXPECT_EQ(eval(*rt, R"(
    globalThis.__suspense_promises = {};
    const Slow = () => new Promise(() => {});
    const count = () => Object.keys(__suspense_promises).length;
    const inside = ReactDOMServer.renderToString(
        h('main', null, h(React.Suspense, {fallback: h('p', null, 'wait')}, h(Slow))));
    const afterInside = count();
    const bare = ReactDOMServer.renderToString(h('main', null, h(Slow)));
    const afterBare = count();
    const staticMarkup = ReactDOMServer.renderToStaticMarkup(h(Slow));
    const afterStatic = count();
    const thenableChild = ReactDOMServer.renderToString(
        h(React.Suspense, {fallback: 'f'}, h('div', null, Promise.resolve(1))));
    norm([inside, afterInside, bare, afterBare, staticMarkup, afterStatic, thenableChild, Object.keys(__suspense_promises)]);
  )"),
            R"(["<main><p>wait</p></main>",1,"",2,"",2,"f",["suspense_ID","suspense_ID","suspense_ID"]])");
  // An ordinary error is not taken for a suspension: it leaves renderToString unchanged instead of
  // turning into empty output.
  EXPECT_EQ(eval(*rt, "let e; try { ReactDOMServer.renderToString(h(() => { throw new Error('boom'); })); } "
                      "catch (x) { e = x.message; } e"),
            "boom");
}

TEST(RenderToHtml, OwnRendererWhenReactDomServerFails) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // The replacement throws for the rest of this test, so every case below is rendered by the
  // fallback inside renderToHTML.
  ASSERT_EQ(eval(*rt, "ReactDOMServer.renderToString = () => { throw new Error('off'); }; 'ok'"), "ok");
  // Spacing depends on where the children stand. In an array "a" and "b" get a blank between them,
  // but " c" brings its own and gets none; in a fragment they are joined directly. Under an
  // element, a child that is a single blank between texts comes out as a no-break space plus a
  // plain one, while between the numbers 1 and 2 it stays one plain blank. A component that throws
  // turns into an error box with its message escaped, so the caller sees no exception.
  run_cases(*rt, {
      {"falsy and scalar values", "[renderToHTML(''), renderToHTML(null), renderToHTML(0), renderToHTML(5), renderToHTML(true)].join('|')",
       "||0|5|true"},
      {"self-closing with empty attribute", "renderToHTML(h('img', {src: 'a.png', alt: ''}, 'x'))",
       "<img src=\"a.png\" alt=\"\"/>"},
      {"attribute values", "renderToHTML(h('div', {a: false, b: null, c: undefined, className: 'k'}))",
       "<div a=\"false\" b=\"null\" class=\"k\"></div>"},
      {"text and attributes escaped", "renderToHTML(h('div', {title: '\"><script>'}, '<script>x</script>'))",
       "<div title=\"&quot;&gt;&lt;script&gt;\">&lt;script&gt;x&lt;/script&gt;</div>"},
      {"separators between children", "renderToHTML(h('p', null, 'Hello', ' ', 'world'))",
       "<p>Hello\u00a0 world</p>"},
      {"text then element then spaced text", "renderToHTML(h('p', null, 'a', h('b', null, 'x'), ' c', h('i'), 'd'))",
       "<p>a <b>x</b>  c <i></i>d</p>"},
      {"numbers are not texts among children", "renderToHTML(h('p', null, 1, ' ', 2))", "<p>1 2</p>"},
      {"a single child 0", "renderToHTML(h('p', {children: 0}))", "<p>0</p>"},
      {"list rules", "renderToHTML(['a', 'b', ' c', 1, h('i'), ' d', 'e '])", "a b c 1 <i></i>  de "},
      {"fragment", "renderToHTML(h(React.Fragment, null, 'a', 'b'))", "ab"},
      {"function component error escaped", "renderToHTML(h(function Bad() { throw new Error('<x>'); }))",
       "<div class=\"error\">Error rendering component: &lt;x&gt;</div>"},
      {"unsupported type", "renderToHTML(h({}, null))", "<div>Unknown element type: object</div>"},
      {"nested promise contributes its text", "renderToHTML(h('div', null, h(async function A() { return 1; })))",
       "<div>[object Promise]</div>"},
      {"plain-form element shows as safe text", "renderToHTML({type: 'p', props: {}, children: ['<a>']})",
       "<pre>{&quot;type&quot;: &quot;p&quot;, &quot;props&quot;: {}, &quot;children&quot;: [&quot;&lt;a&gt;&quot;]}</pre>"},
  });
  // Each fallback may add to the output, so only the first line is compared.
  EXPECT_EQ(eval(*rt, "lines().split('\\n')[0]"),
            "renderToHTML: ReactDOMServer failed, falling back to custom renderer: off");
  // Shows the limits of the text form for plain objects. Five properties are printed and the rest
  // become "...", so list and self are cut off here, and nesting stops at the value of c. The
  // braces make the script a block, which keeps o local so that the next evaluation can declare it
  // again.
  EXPECT_EQ(eval(*rt, R"({
    const o = {f() {}, s: Symbol('q'), n: null, u: undefined, deep: {a: {b: {c: {d: 1}}}}, list: [1,2,3,4,5,6,7,8,9,10,11]};
    o.self = o;
    renderToHTML(o).replace(/&quot;/g, "'");
  })"),
            "<pre>{'f': '[Function: f]', 's': '[Symbol: Symbol(q)]', 'n': null, 'u': undefined, "
            "'deep': {'a': {'b': {'c': '[Max Depth Reached]'}}}, ...}</pre>");
  // A smaller object brings the two properties cut off above into view: an array shows 10 of its
  // 11 items before "...", and a reference back to the object is marked instead of followed.
  EXPECT_EQ(eval(*rt, R"({
    const o = {list: [1,2,3,4,5,6,7,8,9,10,11]}; o.self = o;
    renderToHTML(o).replace(/&quot;/g, "'");
  })"),
            "<pre>{'list': [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, ...], 'self': '[Circular Reference]'}</pre>");
}

TEST(RenderToHtml, SuspenseSignalReachesTheCaller) {
  auto rt = make_layer_runtime();
  ASSERT_TRUE(rt);
  // The shim ends a render that suspends outside a boundary with the empty
  // text; the own renderer hands the signal on.
  EXPECT_EQ(eval(*rt, R"(
    const signal = Object.assign(new Error('s'), {$$typeof: Symbol.for('react.suspense.pending')});
    const tree = h('div', null, h(() => { throw signal; }));
    const viaShim = renderToHTML(tree);
    delete globalThis.ReactDOMServer;
    let caught;
    try { renderToHTML(tree); } catch (e) { caught = e; }
    JSON.stringify([viaShim, caught === signal]);
  )"),
            R"(["",true])");
}

}  // namespace
}  // namespace kelp::runtime::testing
