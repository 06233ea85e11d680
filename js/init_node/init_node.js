// Small Node-style fallbacks: `process`, `Buffer`, `global` and a map of
// minimal built-in modules (`__nodeModules`) that node: imports reach. Every
// global is installed only where the platform left it empty, and every probe
// of the namespace object is guarded so a missing member picks a default.
import { applyToGlobal, nonEnumerable } from "ext:kelp/kelp.js";
import { attempt, currentDir, envVar, platformName } from "ext:kelp_node/host.js";

const ns = () => globalThis.Kelp;

// --- bytes and text encodings --------------------------------------------------

function normalizeEncoding(encoding) {
  switch (String(encoding).toLowerCase()) {
    case "utf8":
    case "utf-8":
      return "utf8";
    case "hex":
      return "hex";
    case "base64":
      return "base64";
    case "base64url":
      return "base64url";
    case "latin1":
    case "binary":
      return "latin1";
    default:
      throw new TypeError(`Unknown encoding: ${encoding}`);
  }
}

function latin1Text(bytes) {
  let out = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    out += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return out;
}

function latin1Bytes(text) {
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i) & 0xff;
  return out;
}

function hexBytes(text) {
  const pairs = text.length >> 1;
  const out = new Uint8Array(pairs);
  let n = 0;
  for (; n < pairs; n++) {
    const byte = parseInt(text.substr(n * 2, 2), 16);
    if (Number.isNaN(byte)) break;
    out[n] = byte;
  }
  return out.subarray(0, n);
}

// Text to bytes in `encoding` (UTF-8 by default).
function encodeText(text, encoding) {
  switch (normalizeEncoding(encoding ?? "utf8")) {
    case "utf8":
      return new TextEncoder().encode(text);
    case "hex":
      return hexBytes(text);
    case "base64":
    case "base64url":
      // Either alphabet decodes, as in Node.
      return latin1Bytes(atob(text.replace(/-/g, "+").replace(/_/g, "/").replace(/[^A-Za-z0-9+/]/g, "")));
    case "latin1":
      return latin1Bytes(text);
  }
}

// Bytes to text in `encoding`.
function decodeBytes(bytes, encoding) {
  switch (normalizeEncoding(encoding)) {
    case "utf8":
      return new TextDecoder().decode(bytes);
    case "hex":
      return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    case "base64":
      return btoa(latin1Text(bytes));
    case "base64url":
      return btoa(latin1Text(bytes)).replace(/[+/=]/g, (c) => (c === "+" ? "-" : c === "/" ? "_" : ""));
    case "latin1":
      return latin1Text(bytes);
  }
}

function toBytes(data, encoding) {
  if (typeof data === "string") return encodeText(data, encoding);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  throw new TypeError("The data must be a string, an ArrayBuffer or an ArrayBufferView");
}

function concatBytes(chunks) {
  const out = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

// The encoding of an fs call: a text, { encoding }, or none for bytes.
function encodingOption(options) {
  const encoding = typeof options === "string" ? options : options?.encoding;
  return encoding == null ? null : normalizeEncoding(encoding);
}

// --- fs ------------------------------------------------------------------------

function member(name, what) {
  const fn = attempt(() => ns()[name], undefined);
  if (typeof fn !== "function") throw new Error(`${what} not available`);
  return (...args) => fn.apply(ns(), args);
}

const readFailure = (path, e) => new Error(`Cannot read file ${path}: ${e?.message ?? e}`);
const writeFailure = (path, e) => new Error(`Cannot write file ${path}: ${e?.message ?? e}`);

// Bytes when no encoding is asked for, text otherwise.
function readSync(path, encoding, what) {
  if (encoding === "utf8") return member("readTextFileSync", what)(path);
  const bytes = member("readFileSync", what)(path);
  return encoding === null ? bytes : decodeBytes(bytes, encoding);
}

async function readAsync(path, encoding, what) {
  if (encoding === "utf8") return await member("readTextFile", what)(path);
  const bytes = await member("readFile", what)(path);
  return encoding === null ? bytes : decodeBytes(bytes, encoding);
}

function isBinary(data) {
  return ArrayBuffer.isView(data) || data instanceof ArrayBuffer;
}

function writeSync(path, data, options, what) {
  const encoding = encodingOption(options) ?? "utf8";
  if (!isBinary(data) && encoding === "utf8") return member("writeTextFileSync", what)(path, String(data));
  return member("writeFileSync", what)(path, toBytes(isBinary(data) ? data : String(data), encoding));
}

async function writeAsync(path, data, options, what) {
  const encoding = encodingOption(options) ?? "utf8";
  if (!isBinary(data) && encoding === "utf8") return await member("writeTextFile", what)(path, String(data));
  return await member("writeFile", what)(path, toBytes(isBinary(data) ? data : String(data), encoding));
}

const fsPromises = {
  async readFile(path, options) {
    const encoding = encodingOption(options);
    try {
      return await readAsync(path, encoding, "readFile");
    } catch (e) {
      throw readFailure(path, e);
    }
  },
  async writeFile(path, data, options) {
    try {
      await writeAsync(path, data, options, "writeFile");
    } catch (e) {
      throw writeFailure(path, e);
    }
  },
};

const fs = {
  existsSync(path) {
    try {
      member("statSync", "statSync")(path);
      return true;
    } catch {
      return false;
    }
  },
  readFileSync(path, options) {
    const encoding = encodingOption(options);
    try {
      return readSync(path, encoding, "readFileSync");
    } catch (e) {
      throw readFailure(path, e);
    }
  },
  writeFileSync(path, data, options) {
    try {
      writeSync(path, data, options, "writeFileSync");
    } catch (e) {
      throw writeFailure(path, e);
    }
  },
  readFile(path, options, callback) {
    if (typeof options === "function") {
      callback = options;
      options = undefined;
    }
    const done = typeof callback === "function" ? callback : () => {};
    try {
      readAsync(path, encodingOption(options), "readFile").then((data) => done(null, data), (e) => done(e));
    } catch (e) {
      done(e);
    }
  },
  writeFile(path, data, options, callback) {
    if (typeof options === "function") {
      callback = options;
      options = undefined;
    }
    const done = typeof callback === "function" ? callback : () => {};
    try {
      writeAsync(path, data, options, "writeFile").then(() => done(null), (e) => done(e));
    } catch (e) {
      done(e);
    }
  },
  promises: fsPromises,
};

// --- path ----------------------------------------------------------------------

function pieces(p) {
  return String(p).split("/");
}

function lastPiece(p) {
  const all = pieces(p);
  return all[all.length - 1] ?? "";
}

// Absolute segments of `p` with "." and ".." applied; relative paths start
// at the working directory.
function segments(p) {
  const text = String(p);
  const out = [];
  for (const s of (text.startsWith("/") ? text : `${currentDir()}/${text}`).split("/")) {
    if (s === "" || s === ".") continue;
    if (s === "..") out.pop();
    else out.push(s);
  }
  return out;
}

const pathPosix = {
  join(...parts) {
    return parts.filter(Boolean).join("/").replace(/\/+/g, "/");
  },
  resolve(...parts) {
    let out = "";
    for (let i = parts.length - 1; i >= 0; i--) {
      const part = parts[i];
      if (!part) continue;
      out = `${part}/${out}`;
      if (String(part).startsWith("/")) break;
    }
    out = out.replace(/\/+/g, "/");
    if (out.endsWith("/")) out = out.slice(0, -1);
    return out === "" ? "/" : out;
  },
  dirname(p) {
    const all = pieces(p);
    all.pop();
    return all.join("/") || "/";
  },
  basename(p, ext) {
    const last = lastPiece(p);
    return ext && last.endsWith(ext) ? last.slice(0, last.length - ext.length) : last;
  },
  extname(p) {
    const last = lastPiece(p);
    const dot = last.lastIndexOf(".");
    return dot > 0 ? last.slice(dot) : "";
  },
  sep: "/",
  delimiter: ":",
};

const path = {
  ...pathPosix,
  relative(from, to) {
    const a = segments(from);
    const b = segments(to);
    let common = 0;
    while (common < a.length && common < b.length && a[common] === b[common]) common++;
    return [...Array(a.length - common).fill(".."), ...b.slice(common)].join("/");
  },
  isAbsolute(p) {
    return String(p).startsWith("/");
  },
  posix: pathPosix,
};

// --- crypto --------------------------------------------------------------------

function hashOp() {
  const op = attempt(() => ns().core.ops.op_node_hash_digest, undefined);
  if (typeof op !== "function") throw new Error("crypto.createHash not available");
  return op;
}

const crypto = {
  createHash(algorithm) {
    const digest = hashOp();
    const name = String(algorithm);
    digest(name, new Uint8Array(0)); // refuses an unknown algorithm now
    const chunks = [];
    let finished = false;
    const hash = {
      update(data, inputEncoding) {
        if (finished) throw new Error("Digest already called");
        chunks.push(toBytes(data, inputEncoding).slice());
        return hash;
      },
      digest(encoding) {
        if (finished) throw new Error("Digest already called");
        finished = true;
        const bytes = digest(name, concatBytes(chunks));
        return encoding === undefined ? bytes : decodeBytes(bytes, encoding);
      },
    };
    return hash;
  },
  randomBytes(size) {
    const fill = attempt(() => globalThis.crypto.getRandomValues.bind(globalThis.crypto), undefined);
    if (typeof fill !== "function") throw new Error("crypto.randomBytes not available");
    const out = new Uint8Array(size);
    // getRandomValues fills at most 65536 bytes per call.
    for (let i = 0; i < out.length; i += 65536) fill(out.subarray(i, i + 65536));
    return out;
  },
  randomUUID() {
    const uuid = attempt(() => globalThis.crypto.randomUUID.bind(globalThis.crypto), undefined);
    if (typeof uuid !== "function") throw new Error("crypto.randomUUID not available");
    return uuid();
  },
};

// --- util ----------------------------------------------------------------------

const util = {
  inspect(value, options) {
    try {
      return JSON.stringify(value, null, options?.depth || 2);
    } catch {
      return String(value);
    }
  },
  format(format, ...args) {
    let next = 0;
    return String(format).replace(/%[sdj%]/g, (placeholder) => {
      if (placeholder === "%%") return placeholder;
      if (next >= args.length) return placeholder;
      const arg = args[next++];
      if (placeholder === "%s") return String(arg);
      if (placeholder === "%d") return String(Number(arg));
      try {
        return JSON.stringify(arg);
      } catch {
        return "[Circular]";
      }
    });
  },
  promisify(fn) {
    return function promisified(...args) {
      return new Promise((resolve, reject) => {
        fn.call(this, ...args, (error, result) => (error ? reject(error) : resolve(result)));
      });
    };
  },
};

// --- os ------------------------------------------------------------------------

const os = {
  platform: platformName,
  arch() {
    return attempt(() => {
      const arch = ns().build.arch;
      return arch === "aarch64" ? "arm64" : "x64";
    }, "x64");
  },
  cpus() {
    return attempt(() => navigator.hardwareConcurrency || 4, 4);
  },
  homedir() {
    return envVar("HOME") ?? envVar("USERPROFILE") ?? "/";
  },
  tmpdir() {
    return envVar("TMPDIR") ?? envVar("TMP") ?? "/tmp";
  },
  endianness() {
    return "LE";
  },
  EOL: "\n",
};

// --- events, querystring, assert -------------------------------------------------

class EventEmitter {
  constructor() {
    this._events = Object.create(null);
  }
  on(event, listener) {
    (this._events[event] ??= []).push(listener);
    return this;
  }
  emit(event, ...args) {
    const listeners = this._events[event];
    if (!listeners) return false;
    for (const listener of [...listeners]) {
      try {
        listener.apply(this, args);
      } catch (error) {
        console.error("EventEmitter error:", error);
      }
    }
    return true;
  }
  removeListener(event, listener) {
    const listeners = this._events[event];
    if (listeners) this._events[event] = listeners.filter((l) => l !== listener);
    return this;
  }
  off(event, listener) {
    return this.removeListener(event, listener);
  }
}

const querystring = {
  parse(str) {
    const out = {};
    for (const [key, value] of new URLSearchParams(str)) out[key] = value;
    return out;
  },
  stringify(obj) {
    return new URLSearchParams(obj).toString();
  },
};

const assert = {
  ok(value, message) {
    if (!value) throw new Error(message || "Assertion failed");
  },
  equal(actual, expected, message) {
    if (actual !== expected) throw new Error(message || `Expected ${expected}, got ${actual}`);
  },
  deepEqual(actual, expected, message) {
    if (JSON.stringify(actual) !== JSON.stringify(expected)) {
      throw new Error(message || "Deep equality assertion failed");
    }
  },
};

// --- Buffer ----------------------------------------------------------------------

const FallbackBuffer = {
  from(data, encoding) {
    return typeof data === "string" ? encodeText(data, encoding) : new Uint8Array(data);
  },
  alloc(size, fill = 0) {
    return new Uint8Array(size).fill(fill);
  },
  isBuffer(obj) {
    return obj instanceof Uint8Array;
  },
};

// --- installation ----------------------------------------------------------------

if (globalThis.process === undefined) {
  const platform = platformName();
  applyToGlobal({
    process: nonEnumerable({
      env: {},
      cwd: currentDir,
      nextTick(fn, ...args) {
        setTimeout(() => fn(...args), 0);
      },
      platform,
      argv: ["node"],
      exit(code = 0) {
        const exit = attempt(() => ns().exit, undefined);
        if (typeof exit === "function") exit.call(ns(), code);
      },
    }),
  });
}

const ModuleBuffer = globalThis.Buffer !== undefined ? globalThis.Buffer : FallbackBuffer;

const nodeModules = new Map([
  ["node:process", globalThis.process],
  ["node:fs", fs],
  ["node:fs/promises", fs.promises],
  ["node:path", path],
  ["node:crypto", crypto],
  ["node:util", util],
  ["node:os", os],
  ["node:buffer", { Buffer: ModuleBuffer }],
  ["node:events", { EventEmitter }],
  ["node:stream", { Stream: EventEmitter }],
  ["node:url", { URL: globalThis.URL, URLSearchParams: globalThis.URLSearchParams }],
  ["node:querystring", querystring],
  [
    "node:timers",
    {
      setTimeout: globalThis.setTimeout,
      clearTimeout: globalThis.clearTimeout,
      setInterval: globalThis.setInterval,
      clearInterval: globalThis.clearInterval,
      setImmediate: (fn) => setTimeout(fn, 0),
      clearImmediate: globalThis.clearTimeout,
    },
  ],
  ["node:assert", assert],
]);

if (globalThis.__nodeModules === undefined) applyToGlobal({ __nodeModules: nonEnumerable(nodeModules) });

if (typeof globalThis.import === "function") {
  const previous = globalThis.import;
  globalThis.import = function importWithNodeModules(specifier) {
    if (nodeModules.has(specifier)) {
      const value = nodeModules.get(specifier);
      return Promise.resolve(Object.assign({ default: value }, value));
    }
    return new Promise((resolve) => resolve(previous.call(this, specifier))).catch((error) => {
      const state = globalThis.__kelp_runtime_state;
      if (state && Array.isArray(state.import_errors)) {
        state.import_errors.push({ specifier, error: error?.message, timestamp: Date.now() });
      }
      throw new Error(`Failed to import ${specifier}: ${error?.message}`);
    });
  };
}

if (globalThis.Buffer === undefined) applyToGlobal({ Buffer: nonEnumerable(FallbackBuffer) });
if (globalThis.global === undefined) applyToGlobal({ global: nonEnumerable(globalThis) });
