// The user-info loop counted code points but indexed UTF-16 units, so an
// astral character there dropped the characters after it.
export default [
  {
    file: "whatwg-url/lib/url-state-machine.js",
    why: "astral code points in user info",
    find: `    const len = countSymbols(this.buffer);
    for (let pointer = 0; pointer < len; ++pointer) {
      const codePoint = this.buffer.codePointAt(pointer);
`,
    replace: `    for (const codePointStr of this.buffer) {
      const codePoint = codePointStr.codePointAt(0);
`,
  },
];
