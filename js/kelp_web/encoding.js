// TextEncoder, TextDecoder and their stream forms. UTF-8 goes through
// native ops and UTF-16 is decoded here; the legacy single- and multi-byte
// encodings and the full label table come from the bundled encoding
// library, loaded the first time a label or an encoding needs it.
import { TransformStream } from "ext:kelp_web/streams.js";
import { isBufferSource, toUint8Array } from "ext:kelp_web/infra.js";

const ops = () => globalThis.Kelp.core.ops;

let library = null;
const encodingLibrary = () => (library ??= ops().op_web_vendor_script("encoding"));

const multiByte = new Set(["big5", "euc-jp", "euc-kr", "gb18030", "gbk", "iso-2022-jp", "shift_jis"]);

// The labels of the Unicode encodings, answered without the library.
const unicodeLabels = new Map();
for (const [name, list] of [
  ["utf-8", ["unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"]],
  ["utf-16le", ["csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"]],
  ["utf-16be", ["unicodefffe", "utf-16be"]],
]) {
  for (const label of list) unicodeLabels.set(label, name);
}

// The encoding a label names, or undefined. Only ASCII whitespace around the
// label is ignored.
export function encodingForLabel(label) {
  const text = String(label);
  const known = unicodeLabels.get(text.replace(/^[\t\n\f\r ]+|[\t\n\f\r ]+$/g, "").toLowerCase());
  if (known !== undefined) return known;
  const name = encodingLibrary().normalizeEncoding(text);
  return name === null || name === "replacement" ? undefined : name;
}

export class TextEncoder {
  get encoding() {
    return "utf-8";
  }

  encode(input = "") {
    return ops().op_web_utf8_encode(String(input));
  }

  encodeInto(source, destination) {
    if (!(destination instanceof Uint8Array)) throw new TypeError("encodeInto requires a Uint8Array");
    const [read, written] = ops().op_web_utf8_encode_into(String(source), destination);
    return { read, written };
  }

  get [Symbol.toStringTag]() {
    return "TextEncoder";
  }
}

// The number of bytes at the end of `bytes` that begin a UTF-8 sequence
// still valid but not complete; invalid bytes are not held back.
function incompleteUtf8Tail(bytes) {
  const n = bytes.length;
  for (let back = 1; back <= 3 && back <= n; back++) {
    const lead = bytes[n - back];
    if ((lead & 0xc0) === 0x80) continue;
    const need = lead >= 0xf0 && lead <= 0xf4 ? 4 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xc2 && lead <= 0xdf ? 2 : 1;
    if (need <= back) return 0;
    if (back >= 2) {
      const second = bytes[n - back + 1];
      const lo = lead === 0xe0 ? 0xa0 : lead === 0xf0 ? 0x90 : 0x80;
      const hi = lead === 0xed ? 0x9f : lead === 0xf4 ? 0x8f : 0xbf;
      if (second < lo || second > hi) return 0;
    }
    return back;
  }
  return 0;
}

// The bytes at the end of complete UTF-16 `bytes` to hold back while
// streaming: an odd byte, and a lead surrogate whose pair may follow.
function incompleteUtf16Tail(bytes, be) {
  const odd = bytes.length % 2;
  const end = bytes.length - odd;
  if (end >= 2) {
    const unit = be ? (bytes[end - 2] << 8) | bytes[end - 1] : bytes[end - 2] | (bytes[end - 1] << 8);
    if (unit >= 0xd800 && unit <= 0xdbff) return odd + 2;
  }
  return odd;
}

export class TextDecoder {
  #encoding;
  #fatal;
  #ignoreBOM;
  #pending = new Uint8Array(0);
  #bomSeen = false;

  #legacy = null;
  #streaming = false;

  constructor(label = "utf-8", options = {}) {
    const name = encodingForLabel(label);
    if (name === undefined) throw new RangeError(`The encoding label provided ('${label}') is invalid.`);
    if (options !== undefined && options !== null && typeof options !== "object" && typeof options !== "function") {
      throw new TypeError("The options argument must be an object");
    }
    this.#encoding = name;
    this.#fatal = !!options?.fatal;
    this.#ignoreBOM = !!options?.ignoreBOM;
    if (!multiByte.has(name) && !name.startsWith("utf-")) {
      this.#legacy = encodingLibrary().createSinglebyteDecoder(name, !this.#fatal);
    }
  }

  get encoding() {
    return this.#encoding;
  }

  get fatal() {
    return this.#fatal;
  }

  get ignoreBOM() {
    return this.#ignoreBOM;
  }

  decode(input = new Uint8Array(0), options = {}) {
    const stream = !!options?.stream;
    let bytes = input === undefined ? new Uint8Array(0) : toUint8Array(input);
    if (multiByte.has(this.#encoding)) return this.#decodeMultiByte(bytes, stream);
    if (this.#legacy !== null) return this.#legacy(bytes);
    if (this.#pending.length > 0) {
      const joined = new Uint8Array(this.#pending.length + bytes.length);
      joined.set(this.#pending);
      joined.set(bytes, this.#pending.length);
      bytes = joined;
      this.#pending = new Uint8Array(0);
    }
    let keep = 0;
    if (stream) {
      keep = this.#encoding === "utf-8" ? incompleteUtf8Tail(bytes) : incompleteUtf16Tail(bytes, this.#encoding === "utf-16be");
    }
    if (keep > 0) {
      this.#pending = bytes.slice(bytes.length - keep);
      bytes = bytes.subarray(0, bytes.length - keep);
    }
    try {
      let text = this.#decodeComplete(bytes, stream);
      if (!this.#ignoreBOM && !this.#bomSeen && text.length > 0) {
        if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
        this.#bomSeen = true;
      }
      return text;
    } finally {
      // The end of a stream, or a fatal error in it, starts the next afresh.
      if (!stream) this.#bomSeen = false;
    }
  }

  // A fresh stream gets a fresh decoder, whose state then carries across
  // the chunks of that stream.
  #decodeMultiByte(bytes, stream) {
    if (!this.#streaming || this.#legacy === null) {
      this.#legacy = encodingLibrary().createMultibyteDecoder(this.#encoding, !this.#fatal);
    }
    this.#streaming = stream;
    try {
      return this.#legacy(bytes, stream);
    } catch (err) {
      this.#streaming = false;
      throw err;
    }
  }

  #decodeComplete(bytes, stream) {
    switch (this.#encoding) {
      case "utf-8":
        return ops().op_web_utf8_decode(bytes, this.#fatal);
      default: {
        const be = this.#encoding === "utf-16be";
        const units = [];
        for (let i = 0; i + 1 < bytes.length; i += 2) {
          units.push(be ? (bytes[i] << 8) | bytes[i + 1] : bytes[i] | (bytes[i + 1] << 8));
        }
        if (bytes.length % 2 === 1 && !stream) {
          if (this.#fatal) throw new TypeError("The encoded data is not valid.");
          units.push(0xfffd);
        }
        let s = "";
        for (let i = 0; i < units.length; i++) {
          const u = units[i];
          if (u >= 0xd800 && u <= 0xdbff && i + 1 < units.length && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
            s += String.fromCharCode(u, units[++i]);
          } else if (u >= 0xd800 && u <= 0xdfff) {
            if (this.#fatal) throw new TypeError("The encoded data is not valid.");
            s += "\ufffd";
          } else {
            s += String.fromCharCode(u);
          }
        }
        return s;
      }
    }
  }

  get [Symbol.toStringTag]() {
    return "TextDecoder";
  }
}

export class TextDecoderStream {
  #decoder;
  #transform;

  constructor(label = "utf-8", options = {}) {
    const decoder = new TextDecoder(label, options);
    this.#decoder = decoder;
    this.#transform = new TransformStream({
      transform(chunk, controller) {
        if (!isBufferSource(chunk)) throw new TypeError("TextDecoderStream chunks must be an ArrayBuffer or ArrayBufferView");
        const text = decoder.decode(chunk, { stream: true });
        if (text !== "") controller.enqueue(text);
      },
      flush(controller) {
        const text = decoder.decode();
        if (text !== "") controller.enqueue(text);
      },
    });
  }

  get encoding() {
    return this.#decoder.encoding;
  }
  get fatal() {
    return this.#decoder.fatal;
  }
  get ignoreBOM() {
    return this.#decoder.ignoreBOM;
  }
  get readable() {
    return this.#transform.readable;
  }
  get writable() {
    return this.#transform.writable;
  }
  get [Symbol.toStringTag]() {
    return "TextDecoderStream";
  }
}

export class TextEncoderStream {
  #transform;

  constructor() {
    let pendingHigh = null;
    this.#transform = new TransformStream({
      transform(chunk, controller) {
        let s = String(chunk);
        if (pendingHigh !== null) {
          s = pendingHigh + s;
          pendingHigh = null;
        }
        const last = s.charCodeAt(s.length - 1);
        if (last >= 0xd800 && last <= 0xdbff) {
          pendingHigh = s[s.length - 1];
          s = s.slice(0, -1);
        }
        if (s !== "") controller.enqueue(ops().op_web_utf8_encode(s));
      },
      flush(controller) {
        if (pendingHigh !== null) controller.enqueue(new Uint8Array([0xef, 0xbf, 0xbd]));
      },
    });
  }

  get encoding() {
    return "utf-8";
  }
  get readable() {
    return this.#transform.readable;
  }
  get writable() {
    return this.#transform.writable;
  }
  get [Symbol.toStringTag]() {
    return "TextEncoderStream";
  }
}

export function encodeUtf8(s) {
  return ops().op_web_utf8_encode(s);
}

export function decodeUtf8(bytes) {
  return ops().op_web_utf8_decode(toUint8Array(bytes), false);
}
