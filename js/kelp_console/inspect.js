// Value inspection as JavaScript developers expect to read it in a terminal:
// quoted strings, nested objects to a depth, Map/Set contents, errors with
// their stacks and markers for circular references.

const ops = () => globalThis.Kelp?.core?.ops ?? {};

export const defaultInspectOptions = {
  depth: 4,
  colors: false,
  showHidden: false,
  breakLength: 80,
  maxArrayLength: 100,
  maxStringLength: 10000,
  sorted: false,
  getters: false,
  compact: 3,
  indentationLvl: 0,
  strAbbreviateSize: 100,
};

const styles = {
  special: "cyan",
  number: "yellow",
  bigint: "yellow",
  boolean: "yellow",
  undefined: "gray",
  null: "bold",
  string: "green",
  symbol: "green",
  date: "magenta",
  regexp: "red",
  module: "underline",
};

const colorCodes = {
  bold: [1, 22],
  underline: [4, 24],
  red: [31, 39],
  green: [32, 39],
  yellow: [33, 39],
  magenta: [35, 39],
  cyan: [36, 39],
  gray: [90, 39],
};

function stylize(ctx, text, style) {
  if (!ctx.colors) return text;
  const code = colorCodes[styles[style]];
  return code ? `\x1b[${code[0]}m${text}\x1b[${code[1]}m` : text;
}

const strEscapes = {
  "\b": "\\b",
  "\t": "\\t",
  "\n": "\\n",
  "\f": "\\f",
  "\r": "\\r",
  "\\": "\\\\",
};

// Quotes a string the way inspect shows it: single quotes unless the text
// holds one, then double quotes, then backticks.
export function quoteString(str, ctx = defaultInspectOptions) {
  let quote = "'";
  if (str.includes("'")) {
    if (!str.includes('"')) quote = '"';
    else if (!str.includes("`") && !str.includes("${")) quote = "`";
  }
  let out = "";
  for (const ch of str) {
    if (ch === quote) out += "\\" + ch;
    else if (strEscapes[ch] !== undefined) out += strEscapes[ch];
    else {
      const c = ch.codePointAt(0);
      if (c < 0x20 || c === 0x7f) out += "\\x" + c.toString(16).padStart(2, "0").toUpperCase();
      else out += ch;
    }
  }
  const max = ctx?.maxStringLength ?? Infinity;
  let extra = "";
  if (out.length > max) {
    extra = `... ${out.length - max} more characters`;
    out = out.slice(0, max);
  }
  return quote + out + quote + extra;
}

const identRe = /^[a-zA-Z_$][a-zA-Z_$0-9]*$/;

function formatKey(ctx, key) {
  if (typeof key === "symbol") return `[${stylize(ctx, key.toString(), "symbol")}]`;
  if (identRe.test(key)) return key;
  return stylize(ctx, quoteString(key, ctx), "string");
}

function formatNumber(ctx, n) {
  return stylize(ctx, Object.is(n, -0) ? "-0" : String(n), "number");
}

function formatPrimitive(ctx, value) {
  switch (typeof value) {
    case "string":
      return stylize(ctx, quoteString(value, ctx), "string");
    case "number":
      return formatNumber(ctx, value);
    case "bigint":
      return stylize(ctx, `${value}n`, "bigint");
    case "boolean":
      return stylize(ctx, String(value), "boolean");
    case "undefined":
      return stylize(ctx, "undefined", "undefined");
    case "symbol":
      return stylize(ctx, value.toString(), "symbol");
  }
  return stylize(ctx, "null", "null");
}

function constructorName(obj) {
  let proto = obj;
  while (proto !== null) {
    const desc = Object.getOwnPropertyDescriptor(proto, "constructor");
    if (desc && typeof desc.value === "function" && desc.value.name !== "") return desc.value.name;
    proto = Object.getPrototypeOf(proto);
    if (proto === null) return null;
  }
  return null;
}

function prefix(ctor, tag, fallback, size) {
  if (ctor === null) {
    return tag !== "" && fallback !== tag
      ? `[${fallback}${size}: null prototype] [${tag}] `
      : `[${fallback}${size}: null prototype] `;
  }
  if (tag !== "" && ctor !== tag) return `${ctor}${size} [${tag}] `;
  return `${ctor}${size} `;
}

function isError(v) {
  return v instanceof Error || Object.prototype.toString.call(v) === "[object Error]";
}

function promiseState(p) {
  const op = ops().op_kelp_promise_state;
  if (typeof op !== "function") return null;
  try {
    return op(p); // [state, value]: 0 pending, 1 fulfilled, 2 rejected
  } catch {
    return null;
  }
}

function formatFunction(value) {
  const src = Function.prototype.toString.call(value);
  const name = value.name ? `: ${value.name}` : " (anonymous)";
  if (src.startsWith("class") && /^class\s*[\s{]/.test(src.replace(/^class\s+[A-Za-z_$][\w$]*/, "class "))) {
    return `[class ${value.name || "(anonymous)"}]`;
  }
  let kind = "Function";
  const tag = Object.prototype.toString.call(value);
  if (tag === "[object AsyncFunction]") kind = "AsyncFunction";
  else if (tag === "[object GeneratorFunction]") kind = "GeneratorFunction";
  else if (tag === "[object AsyncGeneratorFunction]") kind = "AsyncGeneratorFunction";
  return `[${kind}${name}]`;
}

function formatError(err, ctx) {
  let stack;
  try {
    stack = err.stack;
  } catch {
    stack = undefined;
  }
  let text = typeof stack === "string" && stack !== "" ? stack : Error.prototype.toString.call(err);
  if (typeof stack !== "string" || stack === "") text = `[${text}]`;
  const cause = err.cause;
  if (cause !== undefined && "cause" in err && ctx.seen.length <= ctx.depth) {
    text += `\nCaused by ${formatValue(ctx, cause, ctx.currentDepth + 1)}`;
  }
  if (err instanceof AggregateError && Array.isArray(err.errors)) {
    const inner = err.errors.map((e) => formatValue(ctx, e, ctx.currentDepth + 1));
    if (inner.length > 0) text += "\n" + inner.map((s) => "  " + s.replaceAll("\n", "\n  ")).join("\n");
  }
  if (ctx.indentationLvl > 0) text = text.replaceAll("\n", "\n" + " ".repeat(ctx.indentationLvl));
  return text;
}

function getKeys(value, showHidden) {
  const keys = showHidden ? Object.getOwnPropertyNames(value) : Object.keys(value);
  const syms = Object.getOwnPropertySymbols(value).filter(
    (s) => showHidden || Object.prototype.propertyIsEnumerable.call(value, s),
  );
  return [...keys, ...syms];
}

function formatProperty(ctx, value, recurseTimes, key, isArrayItem) {
  const desc = Object.getOwnPropertyDescriptor(value, key) ?? { value: value[key], enumerable: true };
  let str;
  if (desc.value !== undefined || !("get" in desc || "set" in desc)) {
    ctx.indentationLvl += 2;
    str = formatValue(ctx, desc.value, recurseTimes);
    ctx.indentationLvl -= 2;
  } else if (desc.get !== undefined) {
    str = stylize(ctx, desc.set !== undefined ? "[Getter/Setter]" : "[Getter]", "special");
  } else {
    str = stylize(ctx, desc.set !== undefined ? "[Setter]" : "undefined", desc.set ? "special" : "undefined");
  }
  if (isArrayItem) return str;
  const name = desc.enumerable === false ? `[${formatKey(ctx, key)}]` : formatKey(ctx, key);
  return `${name}: ${str}`;
}

function isBelowBreakLength(ctx, output, start, base) {
  let total = output.length + start;
  if (total + output.length > ctx.breakLength) return false;
  for (const s of output) {
    total += s.length;
    if (total > ctx.breakLength || s.includes("\n")) return false;
  }
  return true;
}

// Long arrays of short items are laid out in aligned columns.
function groupArrayElements(ctx, output, hasMore) {
  const count = output.length - (hasMore ? 1 : 0);
  const sep = 2;
  const lengths = [];
  let total = 0;
  let maxLength = 0;
  for (let i = 0; i < count; i++) {
    const len = ctx.colors ? output[i].replace(/\x1b\[\d+m/g, "").length : output[i].length;
    lengths.push(len);
    total += len + sep;
    if (len > maxLength) maxLength = len;
  }
  const actualMax = maxLength + sep;
  if (actualMax * 3 + ctx.indentationLvl >= ctx.breakLength || !(total / actualMax > 5 || maxLength <= 6)) {
    return output;
  }
  const averageBias = Math.sqrt(actualMax - total / output.length);
  const biasedMax = Math.max(actualMax - 3 - averageBias, 1);
  const columns = Math.min(
    Math.round(Math.sqrt(2.5 * biasedMax * count) / biasedMax),
    Math.floor((ctx.breakLength - ctx.indentationLvl) / actualMax),
    ctx.compact * 4,
    15,
  );
  if (columns <= 1) return output;
  const widths = [];
  for (let c = 0; c < columns; c++) {
    let w = 0;
    for (let j = c; j < count; j += columns) if (lengths[j] > w) w = lengths[j];
    widths.push(w + sep);
  }
  const numeric = output.slice(0, count).every((s) => /^(\x1b\[\d+m)?-?[\d.e+n-]+(\x1b\[\d+m)?$|^NaN$|^-?Infinity$/.test(s));
  const rows = [];
  for (let i = 0; i < count; i += columns) {
    const end = Math.min(i + columns, count);
    let line = "";
    let j = i;
    for (; j < end - 1; j++) {
      const padding = widths[j - i] + output[j].length - lengths[j];
      line += numeric ? `${output[j]}, `.padStart(padding, " ") : `${output[j]}, `.padEnd(padding, " ");
    }
    if (numeric) {
      const padding = widths[j - i] + output[j].length - lengths[j] - sep;
      line += output[j].padStart(padding, " ");
    } else {
      line += output[j];
    }
    rows.push(line);
  }
  if (hasMore) rows.push(output[count]);
  return rows;
}

// Up to `compact` innermost levels share a line when they fit.
function reduceToSingleString(ctx, output, base, braces, recurseTimes, grouped = false) {
  if (grouped || (typeof ctx.compact === "number" && ctx.currentDepth - recurseTimes >= ctx.compact)) {
    const indent = "\n" + " ".repeat(ctx.indentationLvl);
    return `${base ? `${base} ` : ""}${braces[0]}${indent}  ${output.join(`,${indent}  `)}${indent}${braces[1]}`;
  }
  const start = output.length + ctx.indentationLvl + braces[0].length + base.length + 10;
  if (ctx.compact !== false && isBelowBreakLength(ctx, output, start, base)) {
    const joined = output.join(", ");
    if (!joined.includes("\n")) {
      return `${base ? `${base} ` : ""}${braces[0]} ${joined} ${braces[1]}`;
    }
  }
  const indent = "\n" + " ".repeat(ctx.indentationLvl);
  return `${base ? `${base} ` : ""}${braces[0]}${indent}  ${output.join(`,${indent}  `)}${indent}${braces[1]}`;
}

function formatArrayLike(ctx, value, recurseTimes, length) {
  const out = [];
  const max = Math.min(ctx.maxArrayLength, length);
  let holes = 0;
  for (let i = 0; i < max; i++) {
    if (!Object.prototype.hasOwnProperty.call(value, i)) {
      holes++;
      continue;
    }
    if (holes > 0) {
      out.push(stylize(ctx, `<${holes} empty item${holes > 1 ? "s" : ""}>`, "undefined"));
      holes = 0;
    }
    out.push(formatProperty(ctx, value, recurseTimes, String(i), true));
  }
  if (holes > 0) out.push(stylize(ctx, `<${holes} empty item${holes > 1 ? "s" : ""}>`, "undefined"));
  if (length > max) out.push(`... ${length - max} more item${length - max > 1 ? "s" : ""}`);
  return out;
}

function formatTypedArray(ctx, value, length) {
  const out = [];
  const max = Math.min(ctx.maxArrayLength, length);
  for (let i = 0; i < max; i++) {
    out.push(typeof value[i] === "bigint" ? stylize(ctx, `${value[i]}n`, "bigint") : formatNumber(ctx, value[i]));
  }
  if (length > max) out.push(`... ${length - max} more item${length - max > 1 ? "s" : ""}`);
  return out;
}

function hexBytes(buffer, max) {
  const bytes = new Uint8Array(buffer, 0, Math.min(buffer.byteLength, max));
  let s = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join(" ");
  if (buffer.byteLength > max) s += ` ... ${buffer.byteLength - max} more byte${buffer.byteLength - max > 1 ? "s" : ""}`;
  return `<${s}>`;
}

function formatRaw(ctx, value, recurseTimes) {
  const ctor = constructorName(value);
  let tag = value[Symbol.toStringTag];
  if (typeof tag !== "string") tag = "";
  let keys = getKeys(value, ctx.showHidden);
  let base = "";
  let braces;
  let output;
  let formatter = () => [];
  let noEntries = false;
  let groupable = false;

  if (Array.isArray(value)) {
    keys = keys.filter((k) => typeof k === "symbol" || !/^(0|[1-9][0-9]*)$/.test(k) || Number(k) >= 2 ** 32 - 1);
    const p = ctor !== "Array" || tag !== "" ? prefix(ctor, tag, "Array", `(${value.length})`) : "";
    braces = [`${p}[`, "]"];
    if (value.length === 0 && keys.length === 0) return `${braces[0]}]`;
    formatter = () => formatArrayLike(ctx, value, recurseTimes, value.length);
    groupable = true;
  } else if (value instanceof Set) {
    const size = value.size;
    const p = prefix(ctor, tag, "Set", `(${size})`);
    braces = [`${p}{`, "}"];
    if (size === 0 && keys.length === 0) return `${p}{}`;
    formatter = () => {
      ctx.indentationLvl += 2;
      const out = [];
      for (const v of value) out.push(formatValue(ctx, v, recurseTimes));
      ctx.indentationLvl -= 2;
      return out;
    };
  } else if (value instanceof Map) {
    const size = value.size;
    const p = prefix(ctor, tag, "Map", `(${size})`);
    braces = [`${p}{`, "}"];
    if (size === 0 && keys.length === 0) return `${p}{}`;
    formatter = () => {
      ctx.indentationLvl += 2;
      const out = [];
      for (const [k, v] of value) out.push(`${formatValue(ctx, k, recurseTimes)} => ${formatValue(ctx, v, recurseTimes)}`);
      ctx.indentationLvl -= 2;
      return out;
    };
  } else if (ArrayBuffer.isView(value) && !(value instanceof DataView)) {
    keys = keys.filter((k) => typeof k === "symbol" || !/^(0|[1-9][0-9]*)$/.test(k));
    const fallback = tag || "TypedArray";
    const p = prefix(ctor, tag, fallback, `(${value.length})`);
    braces = [`${p}[`, "]"];
    if (value.length === 0 && keys.length === 0) return `${braces[0]}]`;
    formatter = () => formatTypedArray(ctx, value, value.length);
    groupable = true;
  } else if (typeof value === "function") {
    base = formatFunction(value);
    keys = keys.filter((k) => k !== "prototype");
    if (keys.length === 0) return stylize(ctx, base, "special");
    braces = ["{", "}"];
  } else if (value instanceof RegExp) {
    base = stylize(ctx, RegExp.prototype.toString.call(value), "regexp");
    if (keys.length === 0) return base;
    braces = ["{", "}"];
  } else if (value instanceof Date) {
    base = Number.isNaN(value.getTime()) ? "Invalid Date" : value.toISOString();
    base = stylize(ctx, base, "date");
    if (keys.length === 0) return base;
    braces = ["{", "}"];
  } else if (isError(value)) {
    base = formatError(value, ctx);
    keys = keys.filter((k) => k !== "stack" && k !== "message" && k !== "cause");
    if (keys.length === 0) return base;
    braces = ["{", "}"];
  } else if (value instanceof ArrayBuffer || (typeof SharedArrayBuffer !== "undefined" && value instanceof SharedArrayBuffer)) {
    const p = prefix(ctor, tag, "ArrayBuffer", "");
    braces = [`${p}{`, "}"];
    formatter = () => [
      `[Uint8Contents]: ${hexBytes(value, ctx.maxArrayLength)}`,
      `byteLength: ${formatNumber(ctx, value.byteLength)}`,
    ];
  } else if (value instanceof DataView) {
    braces = [`${prefix(ctor, tag, "DataView", "")}{`, "}"];
    formatter = () => [
      `byteLength: ${formatNumber(ctx, value.byteLength)}`,
      `byteOffset: ${formatNumber(ctx, value.byteOffset)}`,
      `buffer: ${formatValue(ctx, value.buffer, recurseTimes)}`,
    ];
  } else if (value instanceof Promise) {
    braces = [`${prefix(ctor, tag, "Promise", "")}{`, "}"];
    const st = promiseState(value);
    formatter = () => {
      if (st === null) return [stylize(ctx, "<unknown>", "special")];
      if (st[0] === 0) return [stylize(ctx, "<pending>", "special")];
      ctx.indentationLvl += 2;
      const v = formatValue(ctx, st[1], recurseTimes);
      ctx.indentationLvl -= 2;
      return [st[0] === 2 ? `${stylize(ctx, "<rejected>", "special")} ${v}` : v];
    };
  } else if (value instanceof WeakSet || value instanceof WeakMap || value instanceof WeakRef) {
    const fallback = value instanceof WeakSet ? "WeakSet" : value instanceof WeakMap ? "WeakMap" : "WeakRef";
    braces = [`${prefix(ctor, tag, fallback, "")}{`, "}"];
    formatter = () =>
      value instanceof WeakRef
        ? [formatValue(ctx, value.deref(), recurseTimes)]
        : [stylize(ctx, "<items unknown>", "special")];
  } else if (value instanceof Number || value instanceof String || value instanceof Boolean ||
             value instanceof BigInt || value instanceof Symbol) {
    const prim = value.valueOf();
    const type = typeof prim === "string" ? "String" : typeof prim === "number" ? "Number"
      : typeof prim === "boolean" ? "Boolean" : typeof prim === "bigint" ? "BigInt" : "Symbol";
    if (typeof prim === "string") keys = keys.filter((k) => typeof k === "symbol" || !/^(0|[1-9][0-9]*)$/.test(k));
    base = `[${type}: ${formatPrimitive({ ...ctx, colors: false }, prim)}]`;
    base = stylize(ctx, base, typeof prim === "symbol" ? "symbol" : typeof prim);
    if (keys.length === 0) return base;
    braces = ["{", "}"];
  } else {
    braces = ctor === "Object" && tag === "" ? ["{", "}"] : [`${prefix(ctor, tag, "Object", "")}{`, "}"];
    noEntries = keys.length === 0;
  }

  if (noEntries) return `${braces[0]}}`;

  if (ctx.depth !== null && recurseTimes > ctx.depth + 1) {
    const name = (ctor ?? tag ?? "Object").toString();
    return stylize(ctx, Array.isArray(value) ? "[Array]" : `[${name}]`, "special");
  }

  ctx.seen.push(value);
  ctx.currentDepth = recurseTimes;
  try {
    output = formatter();
    for (const k of keys) output.push(formatProperty(ctx, value, recurseTimes, k, false));
  } finally {
    ctx.seen.pop();
  }

  if (ctx.circular !== undefined) {
    const index = ctx.circular.get(value);
    if (index !== undefined) {
      const ref = stylize(ctx, `<ref *${index}>`, "special");
      base = base === "" ? ref : `${ref} ${base}`;
    }
  }
  if (ctx.sorted) output.sort();
  let grouped = false;
  if (groupable && typeof ctx.compact === "number" && ctx.compact >= 1 && output.length > 6 &&
      !output.some((s) => s.includes("\n"))) {
    const before = output.length;
    const hasMore = /^\.\.\. \d+ more item/.test(output[output.length - 1]);
    output = groupArrayElements(ctx, output, hasMore);
    grouped = output.length !== before;
  }
  return reduceToSingleString(ctx, output, base, braces, recurseTimes, grouped);
}

function formatValue(ctx, value, recurseTimes) {
  if (typeof value !== "object" && typeof value !== "function") return formatPrimitive(ctx, value);
  if (value === null) return stylize(ctx, "null", "null");

  const proxyOp = ops().op_kelp_is_proxy;
  if (typeof proxyOp === "function" && proxyOp(value)) {
    if (ctx.showProxy !== true) {
      // Inspecting through a proxy would run its traps.
      return stylize(ctx, "[Proxy]", "special");
    }
  }

  if (ctx.customInspect !== false) {
    const custom = value[Symbol.for("Kelp.customInspect")] ?? value[Symbol.for("nodejs.util.inspect.custom")];
    if (typeof custom === "function" && custom !== inspect) {
      const out = custom.call(value, inspect, { ...ctx, seen: undefined, circular: undefined });
      if (out !== value) return typeof out === "string" ? out : formatValue(ctx, out, recurseTimes);
    }
  }

  if (ctx.seen.includes(value)) {
    if (ctx.circular === undefined) ctx.circular = new Map();
    let index = ctx.circular.get(value);
    if (index === undefined) {
      index = ctx.circular.size + 1;
      ctx.circular.set(value, index);
    }
    return stylize(ctx, `[Circular *${index}]`, "special");
  }
  return formatRaw(ctx, value, recurseTimes + 1);
}

export function inspect(value, options = {}) {
  const ctx = {
    ...defaultInspectOptions,
    ...options,
    seen: [],
    circular: undefined,
    currentDepth: 0,
  };
  ctx.indentationLvl = options.indentationLvl ?? 0;
  if (ctx.depth === Infinity) ctx.depth = null;
  const first = formatValue(ctx, value, 0);
  // A value that refers to itself gets its "<ref *1>" marker only once the
  // cycle is known, so the outermost value is formatted again if needed.
  if (ctx.circular !== undefined && ctx.circular.has(value) && !first.startsWith("<ref")) {
    ctx.seen = [];
    return formatValue(ctx, value, 0);
  }
  return first;
}

inspect.custom = Symbol.for("Kelp.customInspect");
inspect.defaultOptions = defaultInspectOptions;

// Formats console arguments: a leading string may carry %s, %d, %i, %f, %o,
// %O, %j and %c directives; the rest are inspected and joined with spaces.
export function formatArgs(args, options = {}) {
  const opts = { ...defaultInspectOptions, ...options };
  const first = args[0];
  let out = "";
  let a = 0;
  if (typeof first === "string") {
    a = 1;
    let last = 0;
    for (let i = 0; i < first.length - 1; i++) {
      if (first[i] !== "%") continue;
      const c = first[i + 1];
      if (c === "%") {
        out += first.slice(last, i) + "%";
        last = i + 2;
        i++;
        continue;
      }
      if (a >= args.length) continue;
      let rep;
      const arg = args[a];
      switch (c) {
        case "s":
          rep = typeof arg === "string" ? arg
            : typeof arg === "bigint" ? `${arg}n`
            : typeof arg === "object" && arg !== null ? inspect(arg, { ...opts, depth: 1, colors: false, compact: 3 })
            : String(arg);
          break;
        case "d":
          rep = typeof arg === "bigint" ? `${arg}n` : typeof arg === "symbol" ? "NaN" : String(Number(arg));
          break;
        case "i":
          rep = typeof arg === "bigint" ? `${arg}n` : typeof arg === "symbol" ? "NaN" : String(parseInt(arg, 10));
          break;
        case "f":
          rep = typeof arg === "symbol" ? "NaN" : String(parseFloat(arg));
          break;
        case "j":
          try {
            rep = JSON.stringify(arg);
          } catch {
            rep = "[Circular]";
          }
          break;
        case "o":
          rep = inspect(arg, { ...opts, showHidden: true, depth: 4 });
          break;
        case "O":
          rep = inspect(arg, opts);
          break;
        case "c":
          rep = "";
          break;
        default:
          continue;
      }
      out += first.slice(last, i) + rep;
      last = i + 2;
      i++;
      a++;
    }
    out += first.slice(last);
  }
  for (; a < args.length; a++) {
    const v = args[a];
    if (out !== "" || a > 0) out += " ";
    out += typeof v === "string" ? v : inspect(v, opts);
  }
  return out;
}
