// Blob and File, holding their bytes in memory.
import { ReadableStream } from "ext:kelp_web/streams.js";
import { decodeUtf8, encodeUtf8 } from "ext:kelp_web/encoding.js";
import { customInspect, inspectAs, isBufferSource, toUint8Array } from "ext:kelp_web/infra.js";
import { PlatformObject, serializable } from "ext:kelp_web/platform_object.js";

const kParts = Symbol("parts");
const kSize = Symbol("size");
const kType = Symbol("type");

function normalizeType(type) {
  const s = String(type ?? "");
  return /^[\x20-\x7e]*$/.test(s) ? s.toLowerCase() : "";
}

// A File keeps the case of its type's parameters; the essence is lowercased.
function normalizeFileType(type) {
  const s = String(type ?? "");
  if (!/^[\x20-\x7e]*$/.test(s)) return "";
  const semi = s.indexOf(";");
  return semi === -1 ? s.toLowerCase() : s.slice(0, semi).toLowerCase() + s.slice(semi);
}

// Options are a dictionary: undefined, null or an object.
function checkOptions(options) {
  if (options !== undefined && options !== null && typeof options !== "object" && typeof options !== "function") {
    throw new TypeError("The options argument must be an object");
  }
}

function partsOf(blobParts, endings) {
  const parts = [];
  if (blobParts === undefined) return parts;
  if (blobParts === null || typeof blobParts !== "object" || typeof blobParts[Symbol.iterator] !== "function") {
    throw new TypeError("Blob parts must be a sequence");
  }
  for (const part of blobParts) {
    if (part instanceof Blob) {
      parts.push(...part[kParts]);
    } else if (isBufferSource(part)) {
      parts.push(toUint8Array(part).slice());
    } else {
      let s = String(part);
      if (endings === "native") s = s.replace(/\r?\n/g, "\n");
      parts.push(encodeUtf8(s));
    }
  }
  return parts;
}

export class Blob extends PlatformObject {
  constructor(blobParts = undefined, options = {}) {
    checkOptions(options);
    super();
    const endings = options?.endings ?? "transparent";
    if (endings !== "transparent" && endings !== "native") {
      throw new TypeError(`'${endings}' is not a valid value for endings`);
    }
    this[kParts] = partsOf(blobParts, endings);
    this[kSize] = this[kParts].reduce((n, p) => n + p.byteLength, 0);
    this[kType] = normalizeType(options?.type);
  }

  get size() {
    return this[kSize];
  }

  get type() {
    return this[kType];
  }

  slice(start = undefined, end = undefined, contentType = undefined) {
    const size = this[kSize];
    const clamp = (v, d) => {
      if (v === undefined) return d;
      const n = Math.trunc(Number(v)) || 0;
      return n < 0 ? Math.max(size + n, 0) : Math.min(n, size);
    };
    const from = clamp(start, 0);
    const to = clamp(end, size);
    const out = new Blob([], { type: contentType });
    const parts = [];
    let offset = 0;
    for (const p of this[kParts]) {
      const pStart = offset;
      const pEnd = offset + p.byteLength;
      offset = pEnd;
      if (pEnd <= from || pStart >= to) continue;
      parts.push(p.subarray(Math.max(from - pStart, 0), Math.min(to, pEnd) - pStart));
    }
    out[kParts] = parts;
    out[kSize] = Math.max(to - from, 0);
    return out;
  }

  stream() {
    const parts = this[kParts].slice();
    let i = 0;
    return new ReadableStream({
      type: "bytes",
      pull(controller) {
        if (i >= parts.length) {
          controller.close();
          controller.byobRequest?.respond(0);
          return;
        }
        controller.enqueue(parts[i++].slice());
      },
    });
  }

  async text() {
    return decodeUtf8(blobBytes(this));
  }

  async arrayBuffer() {
    return blobBytes(this).buffer;
  }

  async bytes() {
    return blobBytes(this);
  }

  get [Symbol.toStringTag]() {
    return "Blob";
  }

  [customInspect]() {
    return inspectAs(this.constructor.name, this.constructor.name === "File" ? { name: this.name, size: this.size, type: this.type, lastModified: this.lastModified } : { size: this.size, type: this.type });
  }
}

// The bytes of a blob, at once (for fetch bodies and FileReader).
export function blobBytes(blob) {
  const out = new Uint8Array(blob[kSize]);
  let o = 0;
  for (const p of blob[kParts]) {
    out.set(p, o);
    o += p.byteLength;
  }
  return out;
}

const kName = Symbol("name");
const kLastModified = Symbol("lastModified");

export class File extends Blob {
  constructor(fileBits, fileName, options = {}) {
    if (arguments.length < 2) throw new TypeError("File constructor requires 2 arguments");
    checkOptions(options);
    super(fileBits, options);
    this[kType] = normalizeFileType(options?.type);
    this[kName] = String(fileName);
    this[kLastModified] = options?.lastModified !== undefined ? Math.trunc(Number(options.lastModified)) : Date.now();
  }

  get name() {
    return this[kName];
  }

  get lastModified() {
    return this[kLastModified];
  }

  get [Symbol.toStringTag]() {
    return "File";
  }
}

function reviveBlob(blob, bytes, type) {
  if (!(bytes instanceof Uint8Array) || typeof type !== "string") throw new TypeError("Invalid serialized Blob");
  blob[kParts] = [bytes];
  blob[kSize] = bytes.byteLength;
  blob[kType] = type;
}

serializable(Blob, "Blob", (b) => [blobBytes(b), b.type], (b, [bytes, type]) => reviveBlob(b, bytes, type));
serializable(File, "File", (f) => [blobBytes(f), f.type, f.name, f.lastModified], (f, [bytes, type, name, lastModified]) => {
  reviveBlob(f, bytes, type);
  f[kName] = name;
  f[kLastModified] = lastModified;
});
