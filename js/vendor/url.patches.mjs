// Fixes to the URL library's sources as the URL bundle is built.
export default [
  {
    // The URL and URLSearchParams interfaces always encode as UTF-8, so the
    // legacy multi-byte tables are dead weight in every runtime instance.
    file: "whatwg-url/lib/url-state-machine.js",
    why: "no legacy multi-byte encodings",
    find: `require("@exodus/bytes/encoding.js"); // for legacy multi-byte encodings\n`,
    replace: ``,
  },
  {
    // V8 10.2 has no String.prototype.toWellFormed.
    file: "webidl-conversions/lib/index.js",
    why: "USVString without toWellFormed",
    find: `return exports.DOMString(value, options).toWellFormed();`,
    replace: `return exports.DOMString(value, options)
    .replace(/[\\uD800-\\uDBFF](?![\\uDC00-\\uDFFF])|(?<![\\uD800-\\uDBFF])[\\uDC00-\\uDFFF]/g, "\\uFFFD");`,
  },
  {
    // Nor resizable buffers: no getter, so nothing is resizable.
    file: "webidl-conversions/lib/index.js",
    why: "no resizable ArrayBuffer",
    find: `const abResizableGetter = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, "resizable").get;
const sabGrowableGetter = Object.getOwnPropertyDescriptor(SharedArrayBuffer.prototype, "growable").get;`,
    replace: `const abResizableGetter = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, "resizable")?.get;
const sabGrowableGetter = Object.getOwnPropertyDescriptor(SharedArrayBuffer.prototype, "growable")?.get;`,
  },
  {
    // The IDNA table marks U+3D000..U+3FC3F valid ahead of their assignment
    // in Unicode; hosts with these unassigned code points are refused.
    file: "tr46/lib/mappingTable.json",
    why: "unassigned plane-3 code points",
    find: `[[249856,261183],2]`,
    replace: `[[249856,261183],3]`,
  },
];
