// Fixture components for streamed renders, defined as the globals a
// component's registration sets.
#pragma once

namespace kelp::rsc::streaming::testing {

// Runs as one script, so the components share the helpers h and later. The delays set the order in
// which promises settle: Rejects and Empty after 5 ms, Fast after 10 ms, Slow after 400 ms. Two
// and SlowFirst hold the same children in opposite order, which separates position in the tree
// from time of settling. Waits takes its delay from the props and uses 1000 ms without one. Loops
// never returns. The last global's name holds a quote, a newline and a double quote. The closing
// "ok" makes the script's result a plain string.
inline constexpr const char* kStreamFixtures = R"JS(
  const h = React.createElement;
  const later = (ms, v) => new Promise((resolve) => setTimeout(() => resolve(v), ms));
  globalThis.Component_Plain = function Plain(props) { return h("p", null, "hello " + (props.name || "world")); };
  async function Fast() { await later(10); return h("b", null, "fast"); }
  async function Slow() { await later(400); return h("b", null, "slow"); }
  async function Rejects() { await later(5); throw new Error("no data"); }
  async function Empty() { await later(5); return null; }
  globalThis.Component_Two = () => h("main", null,
      h(React.Suspense, { fallback: h("i", null, "soon") }, h(Fast)),
      h(React.Suspense, { fallback: "later" }, h(Slow)));
  globalThis.Component_SlowFirst = () => h("main", null,
      h(React.Suspense, { fallback: "later" }, h(Slow)),
      h(React.Suspense, { fallback: "soon" }, h(Fast)));
  globalThis.Component_Failing = () => h("main", null,
      h(React.Suspense, { fallback: "a" }, h(Rejects)),
      h(React.Suspense, { fallback: "b" }, h(Empty)),
      h(React.Suspense, { fallback: "c" }, h(Fast)));
  globalThis.Component_Many = ({ n }) => h("ul", null,
      Array.from({ length: n }, (_, i) => h(React.Suspense, { key: String(i), fallback: "f" }, h(Fast))));
  globalThis.Component_Throws = () => { throw new Error("boom"); };
  async function After({ ms }) { await later(ms); return h("b", null, "after " + ms); }
  globalThis.Component_Waits = ({ ms }) => h("main", null,
      h(React.Suspense, { fallback: "f" }, h(After, { ms: ms ?? 1000 })));
  globalThis.Component_Loops = () => { for (;;) {} };
  globalThis["odd'id\n\"x"] = () => h("p", null, "odd");
  "ok";
)JS";

}  // namespace kelp::rsc::streaming::testing
