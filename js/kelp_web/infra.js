// Small helpers shared by the web modules.
export const HTTP_TOKEN_CODE_POINT_RE = /^[!#$%&'*+\-.^_`|~A-Za-z0-9]+$/;
export const HTTP_WHITESPACE = "\t\n\r ";

export function isHttpToken(s) {
  return HTTP_TOKEN_CODE_POINT_RE.test(s);
}

export function trimHttpWhitespace(s) {
  return s.replace(/^[\t\n\r ]+|[\t\n\r ]+$/g, "");
}

export function toUint8Array(data) {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer || (typeof SharedArrayBuffer !== "undefined" && data instanceof SharedArrayBuffer)) {
    return new Uint8Array(data);
  }
  throw new TypeError("Expected an ArrayBuffer or ArrayBufferView");
}

export function isBufferSource(data) {
  return ArrayBuffer.isView(data) || data instanceof ArrayBuffer ||
    (typeof SharedArrayBuffer !== "undefined" && data instanceof SharedArrayBuffer);
}

export function copyBytes(data) {
  return toUint8Array(data).slice();
}

export function concatBytes(chunks) {
  let length = 0;
  for (const c of chunks) length += c.byteLength;
  const out = new Uint8Array(length);
  let o = 0;
  for (const c of chunks) {
    out.set(c, o);
    o += c.byteLength;
  }
  return out;
}

// The key console.log and Kelp.inspect look for on an object to show it
// differently.
export const customInspect = Symbol.for("Kelp.customInspect");

// A plain object of `fields` that inspects as `<name> { ...fields }`; used
// by classes whose state sits in private or symbol-keyed slots.
export function inspectAs(name, fields) {
  const Named = { [name]: class {} }[name];
  return Object.assign(new Named(), fields);
}
