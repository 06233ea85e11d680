// The console class. It formats its arguments and hands each line to a
// printer with a level: 0 debug, 1 log/info/dir, 2 warn, 3 error.
import { defaultInspectOptions, formatArgs, inspect, quoteString } from "ext:kelp_console/inspect.js";

export { defaultInspectOptions, formatArgs, inspect, quoteString };

// Colour decisions for the two streams; the runtime namespace module installs
// the real answers. Until then output is plain.
let noColorStdout = () => true;
let noColorStderr = () => true;

export function setNoColorFns(stdoutFn, stderrFn) {
  noColorStdout = stdoutFn;
  noColorStderr = stderrFn;
}

export function getStdoutNoColor() {
  return noColorStdout();
}

export function getStderrNoColor() {
  return noColorStderr();
}

const kPrinter = Symbol("printer");
const kIndent = Symbol("indent");
const kCounts = Symbol("counts");
const kTimers = Symbol("timers");

function now() {
  return globalThis.performance?.now?.() ?? Date.now();
}

function formatTime(ms) {
  if (ms >= 1000) return `${(ms / 1000).toFixed(3)}s`;
  return `${ms.toFixed(3)}ms`;
}

function cellText(v) {
  if (v === undefined) return "";
  return typeof v === "string" ? v : inspect(v, { depth: 1, compact: true, breakLength: Infinity });
}

function renderTable(header, rows) {
  const widths = header.map((h, i) => Math.max(h.length, ...rows.map((r) => (r[i] ?? "").length)) + 2);
  const line = (l, m, r) => l + widths.map((w) => "─".repeat(w)).join(m) + r;
  const row = (cells) =>
    "│" + widths.map((w, i) => {
      const t = cells[i] ?? "";
      const left = Math.floor((w - t.length) / 2);
      return " ".repeat(left) + t + " ".repeat(w - t.length - left);
    }).join("│") + "│";
  return [line("┌", "┬", "┐"), row(header), line("├", "┼", "┤"), ...rows.map(row), line("└", "┴", "┘")].join("\n");
}

export class Console {
  constructor(printer) {
    this[kPrinter] = printer;
    this[kIndent] = "";
    this[kCounts] = new Map();
    this[kTimers] = new Map();
    // Methods work when detached, as in `const { log } = console`.
    for (const name of Object.getOwnPropertyNames(Console.prototype)) {
      if (name !== "constructor" && typeof this[name] === "function") {
        Object.defineProperty(this, name, {
          value: this[name].bind(this),
          writable: true,
          enumerable: true,
          configurable: true,
        });
      }
    }
  }

  #print(level, args) {
    const toStderr = level > 1;
    const colors = !(toStderr ? noColorStderr() : noColorStdout());
    let text = formatArgs(args, { ...defaultInspectOptions, colors, indentationLvl: this[kIndent].length });
    if (this[kIndent] !== "") text = this[kIndent] + text.replaceAll("\n", "\n" + this[kIndent]);
    this[kPrinter](text + "\n", level);
  }

  log(...args) {
    this.#print(1, args);
  }

  info(...args) {
    this.#print(1, args);
  }

  debug(...args) {
    this.#print(0, args);
  }

  warn(...args) {
    this.#print(2, args);
  }

  error(...args) {
    this.#print(3, args);
  }

  dir(obj = undefined, options = {}) {
    this[kPrinter](
      this[kIndent] + inspect(obj, { ...options, colors: !noColorStdout(), indentationLvl: this[kIndent].length }) + "\n",
      1,
    );
  }

  dirxml(...args) {
    this.log(...args);
  }

  trace(...args) {
    const err = { name: "Trace", message: formatArgs(args) };
    Error.captureStackTrace(err, this.trace);
    this.error(err.stack);
  }

  assert(condition = false, ...args) {
    if (condition) return;
    if (args.length === 0) {
      this.error("Assertion failed");
    } else if (typeof args[0] === "string") {
      this.error(`Assertion failed: ${args[0]}`, ...args.slice(1));
    } else {
      this.error("Assertion failed:", ...args);
    }
  }

  count(label = "default") {
    label = String(label);
    const n = (this[kCounts].get(label) ?? 0) + 1;
    this[kCounts].set(label, n);
    this.info(`${label}: ${n}`);
  }

  countReset(label = "default") {
    label = String(label);
    if (this[kCounts].has(label)) this[kCounts].set(label, 0);
    else this.warn(`Count for '${label}' does not exist`);
  }

  time(label = "default") {
    label = String(label);
    if (this[kTimers].has(label)) {
      this.warn(`Timer '${label}' already exists`);
      return;
    }
    this[kTimers].set(label, now());
  }

  timeLog(label = "default", ...args) {
    label = String(label);
    const start = this[kTimers].get(label);
    if (start === undefined) {
      this.warn(`Timer '${label}' does not exist`);
      return;
    }
    this.info(`${label}: ${formatTime(now() - start)}`, ...args);
  }

  timeEnd(label = "default") {
    label = String(label);
    const start = this[kTimers].get(label);
    if (start === undefined) {
      this.warn(`Timer '${label}' does not exist`);
      return;
    }
    this[kTimers].delete(label);
    this.info(`${label}: ${formatTime(now() - start)}`);
  }

  group(...args) {
    if (args.length > 0) this.log(...args);
    this[kIndent] += "    ";
  }

  groupCollapsed(...args) {
    this.group(...args);
  }

  groupEnd() {
    this[kIndent] = this[kIndent].slice(0, -4);
  }

  table(data, properties = undefined) {
    if (data === null || typeof data !== "object") {
      this.log(data);
      return;
    }
    const indexHeader = "(index)";
    const valuesHeader = "Values";
    const entries = data instanceof Map ? [...data.entries()]
      : data instanceof Set ? [...data].map((v, i) => [i, v])
      : Object.entries(data);
    const columns = [];
    let hasValues = false;
    for (const [, v] of entries) {
      if (v !== null && typeof v === "object") {
        for (const k of Object.keys(v)) if (!columns.includes(k)) columns.push(k);
      } else {
        hasValues = true;
      }
    }
    const shown = properties ? properties.map(String) : columns;
    const header = [indexHeader, ...shown, ...(hasValues ? [valuesHeader] : [])];
    const rows = entries.map(([k, v]) => {
      const isObj = v !== null && typeof v === "object";
      const cells = [cellText(k)];
      for (const c of shown) cells.push(isObj && c in v ? cellText(v[c]) : "");
      if (hasValues) cells.push(isObj ? "" : cellText(v));
      return cells;
    });
    this.log(renderTable(header, rows));
  }

  clear() {
    this[kIndent] = "";
  }

  get [Symbol.toStringTag]() {
    return "console";
  }
}
