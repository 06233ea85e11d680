// Performance timeline: now, timeOrigin, marks and measures.
import { DOMException } from "ext:kelp_web/dom_exception.js";
import { EventTarget } from "ext:kelp_web/events.js";
import { opNow } from "ext:kelp_web/timers.js";

const kCreate = Symbol("create");
const entries = [];

function timeOrigin() {
  return globalThis.Kelp.core.ops.op_web_time_origin();
}

export class PerformanceEntry {
  #name;
  #entryType;
  #startTime;
  #duration;

  constructor(name = undefined, entryType = undefined, startTime = undefined, duration = undefined, key = undefined) {
    if (key !== kCreate) throw new TypeError("Illegal constructor");
    this.#name = name;
    this.#entryType = entryType;
    this.#startTime = startTime;
    this.#duration = duration;
  }

  get name() {
    return this.#name;
  }
  get entryType() {
    return this.#entryType;
  }
  get startTime() {
    return this.#startTime;
  }
  get duration() {
    return this.#duration;
  }

  toJSON() {
    return { name: this.name, entryType: this.entryType, startTime: this.startTime, duration: this.duration };
  }

  get [Symbol.toStringTag]() {
    return "PerformanceEntry";
  }
}

export class PerformanceMark extends PerformanceEntry {
  #detail;

  constructor(name, options = {}) {
    if (arguments.length === 0) throw new TypeError("PerformanceMark requires a name");
    const startTime = options?.startTime ?? opNow();
    if (startTime < 0) throw new TypeError("startTime cannot be negative");
    super(String(name), "mark", startTime, 0, kCreate);
    this.#detail = options?.detail === undefined ? null : structuredClone(options.detail);
  }

  get detail() {
    return this.#detail;
  }

  toJSON() {
    return { ...super.toJSON(), detail: this.detail };
  }

  get [Symbol.toStringTag]() {
    return "PerformanceMark";
  }
}

export class PerformanceMeasure extends PerformanceEntry {
  #detail;

  constructor(name = undefined, startTime = undefined, duration = undefined, detail = undefined, key = undefined) {
    if (key !== kCreate) throw new TypeError("Illegal constructor");
    super(name, "measure", startTime, duration, kCreate);
    this.#detail = detail;
  }

  get detail() {
    return this.#detail;
  }

  toJSON() {
    return { ...super.toJSON(), detail: this.detail };
  }

  get [Symbol.toStringTag]() {
    return "PerformanceMeasure";
  }
}

function markTime(name) {
  if (typeof name === "number") {
    if (name < 0) throw new TypeError("Time cannot be negative");
    return name;
  }
  for (let i = entries.length - 1; i >= 0; i--) {
    if (entries[i].entryType === "mark" && entries[i].name === name) return entries[i].startTime;
  }
  throw new DOMException(`The mark '${name}' does not exist.`, "SyntaxError");
}

function filtered(name, type) {
  return entries.filter((e) => (name === undefined || e.name === name) && (type === undefined || e.entryType === type));
}

export class Performance extends EventTarget {
  constructor(key = undefined) {
    if (key !== kCreate) throw new TypeError("Illegal constructor");
    super();
  }

  get timeOrigin() {
    return timeOrigin();
  }

  now() {
    return opNow();
  }

  mark(markName, options = {}) {
    const mark = new PerformanceMark(markName, options);
    entries.push(mark);
    return mark;
  }

  measure(measureName, startOrOptions = {}, endMark = undefined) {
    let start;
    let end;
    let detail = null;
    if (startOrOptions !== null && typeof startOrOptions === "object") {
      const o = startOrOptions;
      detail = o.detail === undefined ? null : structuredClone(o.detail);
      end = o.end !== undefined ? markTime(o.end)
        : o.start !== undefined && o.duration !== undefined ? markTime(o.start) + Number(o.duration)
        : opNow();
      start = o.start !== undefined ? markTime(o.start)
        : o.duration !== undefined && o.end !== undefined ? end - Number(o.duration)
        : 0;
    } else {
      end = endMark !== undefined ? markTime(endMark) : opNow();
      start = startOrOptions !== undefined ? markTime(startOrOptions) : 0;
    }
    const measure = new PerformanceMeasure(String(measureName), start, end - start, detail, kCreate);
    entries.push(measure);
    return measure;
  }

  clearMarks(markName = undefined) {
    for (let i = entries.length - 1; i >= 0; i--) {
      if (entries[i].entryType === "mark" && (markName === undefined || entries[i].name === markName)) entries.splice(i, 1);
    }
  }

  clearMeasures(measureName = undefined) {
    for (let i = entries.length - 1; i >= 0; i--) {
      if (entries[i].entryType === "measure" && (measureName === undefined || entries[i].name === measureName)) {
        entries.splice(i, 1);
      }
    }
  }

  getEntries() {
    return filtered(undefined, undefined);
  }

  getEntriesByName(name, type = undefined) {
    return filtered(String(name), type === undefined ? undefined : String(type));
  }

  getEntriesByType(type) {
    return filtered(undefined, String(type));
  }

  toJSON() {
    return { timeOrigin: this.timeOrigin };
  }

  get [Symbol.toStringTag]() {
    return "Performance";
  }
}

export const performance = new Performance(kCreate);
