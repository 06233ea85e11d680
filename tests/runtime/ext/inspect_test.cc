// Kelp.inspect and console formatting as a JavaScript developer reads them.
#include <gtest/gtest.h>

#include "runtime/ext/web_runtime_support.h"

namespace kelp::runtime {
namespace {

TEST(Inspect, ValuesPrintAsExpected) {
  struct Case {
    const char* expr;
    const char* expected;
  };
  // Nested objects are printed down to four levels below the outermost one, so the value of l5, at
  // level five, becomes [Object]. A repeated reference to an enclosing object is marked [Circular
  // *1], and the object itself gets the matching <ref *1>. Accessors are shown as [Getter] and
  // [Setter] without being called. In the second promise case && yields the new, pending promise;
  // the rejected one only has its rejection handled.
  const Case cases[] = {
      {"'it\\'s'", "\"it's\""},
      {"['a\\nb', -0, 10n, null, undefined, Symbol('s')]", "[ 'a\\nb', -0, 10n, null, undefined, Symbol(s) ]"},
      {"({ a: 1, 'b-c': [1, { d: new Map([['k', new Set([2])]]) }] })", "{\n  a: 1,\n  'b-c': [\n    1,\n    { d: Map(1) { 'k' => Set(1) { 2 } } }\n  ]\n}"},
      {"(() => { const o = { name: 'x' }; o.self = o; o.list = [o]; return o; })()",
       "<ref *1> { name: 'x', self: [Circular *1], list: [ [Circular *1] ] }"},
      {"({ l1: { l2: { l3: { l4: { l5: { l6: 1 } } } } } })", "{\n  l1: {\n    l2: { l3: { l4: { l5: [Object] } } }\n  }\n}"},
      {"[function named() {}, class K {}, async () => {}, /re/g, new Date(0)]",
       "[\n  [Function: named],\n  [class K],\n  [AsyncFunction (anonymous)],\n  /re/g,\n  1970-01-01T00:00:00.000Z\n]"},
      {"Object.assign(Object.create(null), { x: 1 })", "[Object: null prototype] { x: 1 }"},
      {"new (class Point { constructor() { this.x = 1; } })()", "Point { x: 1 }"},
      {"[new Uint8Array([1, 2]), new ArrayBuffer(2), [, 1]]",
       "[\n  Uint8Array(2) [ 1, 2 ],\n  ArrayBuffer { [Uint8Contents]: <00 00>, byteLength: 2 },\n  [ <1 empty item>, 1 ]\n]"},
      {"[Promise.resolve(4), Promise.reject(5).catch(() => {}) && new Promise(() => {})]",
       "[ Promise { 4 }, Promise { <pending> } ]"},
      {"Array.from({ length: 120 }, (_, i) => i).length", "120"},
      {"({ get g() { return 1; }, set s(v) {} })", "{ g: [Getter], s: [Setter] }"},
      // Platform objects show their state, not their internal slots.
      {"new Headers({ b: '2', a: '1' })", "Headers { a: '1', b: '2' }"},
      {"new URLSearchParams('x=1')", "URLSearchParams { x: '1' }"},
      {"new Blob(['ab'], { type: 'text/plain' })", "Blob { size: 2, type: 'text/plain' }"},
      {"AbortSignal.abort('why')", "AbortSignal { aborted: true, reason: 'why' }"},
      {"new ReadableStream()", "ReadableStream { locked: false, state: 'readable' }"},
  };
  auto rt = testing::make_web_runtime();
  ASSERT_NE(rt, nullptr);
  for (const auto& c : cases) {
    // One runtime serves all the cases, which works because none of the expressions leaves a
    // global behind.
    EXPECT_EQ(testing::eval(*rt, std::string("Kelp.inspect(") + c.expr + ")"), c.expected) << c.expr;
  }
  // Only the second output line, the first property after the opening one, is compared here and
  // for Response, so the remaining properties are not pinned.
  EXPECT_EQ(testing::eval(*rt, "Kelp.inspect(new URL('https://a.dev/p')).split('\\n')[1].trim()"),
            "href: 'https://a.dev/p',");
  EXPECT_EQ(testing::eval(*rt, "Kelp.inspect(new Response(null, { status: 204 })).split('\\n')[1].trim()"), "status: 204,");
  // Errors print their stack; long arrays are cut.
  EXPECT_EQ(testing::eval(*rt, "Kelp.inspect(new TypeError('bad')).split('\\n')[0]"), "TypeError: bad");
  // 100 of the 150 elements are printed, leaving 50; at(-2) is the line just before the closing
  // bracket.
  EXPECT_EQ(testing::eval(*rt, "Kelp.inspect(new Array(150).fill(0)).trim().split('\\n').at(-2).trim()"),
            "... 50 more items");
}

TEST(Inspect, ConsoleFormatDirectives) {
  auto rt = testing::make_web_runtime();
  ASSERT_NE(rt, nullptr);
  ::testing::internal::CaptureStdout();
  // %d keeps the fraction of 42.5 while %i cuts 7.9 to 7, and an argument without a directive is
  // appended after a space. %c consumes its style and prints nothing, leaving only the newline.
  // Output inside the group is indented by four spaces until groupEnd.
  testing::eval(*rt, "console.log('%s is %d years, %i%%, %o', 'Bo', 42.5, 7.9, { a: 1 }, 'extra');"
                     "console.group('g'); console.log({ n: 1 }); console.groupEnd(); console.log('%c', 'color: red')");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Bo is 42.5 years, 7%, { a: 1 } extra\ng\n    { n: 1 }\n\n");
}

}  // namespace
}  // namespace kelp::runtime
