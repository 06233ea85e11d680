// TextEncoder, TextDecoder and their stream forms. UTF-8 goes through
// native ops; UTF-16 and single-byte Latin-1 are decoded here.
import { TransformStream } from "ext:kelp_web/streams.js";
import { toUint8Array } from "ext:kelp_web/infra.js";

const ops = () => globalThis.Kelp.core.ops;

const labels = new Map();
for (const [name, list] of [
  ["utf-8", ["unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"]],
  ["utf-16le", ["csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"]],
  ["utf-16be", ["unicodefffe", "utf-16be"]],
  ["windows-1252", ["ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
    "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii",
    "windows-1252", "x-cp1252"]],
]) {
  for (const label of list) labels.set(label, name);
}

// windows-1252 differs from Latin-1 in 0x80..0x9F.
const cp1252 = [0x20ac, 0x81, 0x201a, 0x192, 0x201e, 0x2026, 0x2020, 0x2021, 0x2c6, 0x2030, 0x160, 0x2039, 0x152,
  0x8d, 0x17d, 0x8f, 0x90, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014, 0x2dc, 0x2122, 0x161, 0x203a,
  0x153, 0x9d, 0x17e, 0x178];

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

// Bytes at the end of `bytes` that start a UTF-8 sequence not yet complete.
function incompleteUtf8Tail(bytes) {
  const n = bytes.length;
  for (let back = 1; back <= 3 && back <= n; back++) {
    const b = bytes[n - back];
    if ((b & 0xc0) === 0x80) continue;
    const need = b >= 0xf0 && b <= 0xf4 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 ? 2 : 1;
    return need > back && b >= 0xc2 ? back : 0;
  }
  return 0;
}

export class TextDecoder {
  #encoding;
  #fatal;
  #ignoreBOM;
  #pending = new Uint8Array(0);
  #bomSeen = false;

  constructor(label = "utf-8", options = {}) {
    const name = labels.get(String(label).trim().toLowerCase());
    if (name === undefined) throw new RangeError(`The encoding label provided ('${label}') is invalid.`);
    this.#encoding = name;
    this.#fatal = !!options?.fatal;
    this.#ignoreBOM = !!options?.ignoreBOM;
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
    if (this.#pending.length > 0) {
      const joined = new Uint8Array(this.#pending.length + bytes.length);
      joined.set(this.#pending);
      joined.set(bytes, this.#pending.length);
      bytes = joined;
      this.#pending = new Uint8Array(0);
    }
    let keep = 0;
    if (stream) {
      if (this.#encoding === "utf-8") keep = incompleteUtf8Tail(bytes);
      else if (this.#encoding !== "windows-1252") keep = bytes.length % 2;
    }
    if (keep > 0) {
      this.#pending = bytes.slice(bytes.length - keep);
      bytes = bytes.subarray(0, bytes.length - keep);
    }
    let text = this.#decodeComplete(bytes, stream);
    if (!this.#ignoreBOM && !this.#bomSeen && text.length > 0) {
      if (text.charCodeAt(0) === 0xfeff && this.#encoding !== "windows-1252") text = text.slice(1);
      this.#bomSeen = true;
    }
    // The end of a stream starts the next one afresh.
    if (!stream) this.#bomSeen = false;
    return text;
  }

  #decodeComplete(bytes, stream) {
    switch (this.#encoding) {
      case "utf-8":
        return ops().op_web_utf8_decode(bytes, this.#fatal);
      case "windows-1252": {
        let s = "";
        for (let i = 0; i < bytes.length; i++) {
          const b = bytes[i];
          s += String.fromCharCode(b >= 0x80 && b <= 0x9f ? cp1252[b - 0x80] : b);
        }
        return s;
      }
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
