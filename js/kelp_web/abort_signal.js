// AbortController and AbortSignal, with timeout and any.
import { customInspect, inspectAs } from "ext:kelp_web/infra.js";
import { DOMException } from "ext:kelp_web/dom_exception.js";
import { defineEventHandler, Event, EventTarget, setAbortSignalCheck, setIsTrusted } from "ext:kelp_web/events.js";
import { setTimeoutUnref } from "ext:kelp_web/timers.js";

const kCreate = Symbol("create");

export const add = Symbol("add");
export const remove = Symbol("remove");
export const signalAbort = Symbol("signalAbort");

function live(refs) {
  const out = [];
  for (const ref of refs) {
    const s = ref.deref();
    if (s !== undefined) out.push(s);
  }
  return out;
}

export class AbortSignal extends EventTarget {
  #aborted = false;
  #reason = undefined;
  #algorithms = new Set();
  // Signals made by any() that follow this one, and for such a signal the
  // plain signals it follows; both held weakly.
  #dependents = [];
  #sources = [];
  #dependent = false;

  constructor(key = undefined) {
    if (key !== kCreate) throw new TypeError("Illegal constructor");
    super();
  }

  static {
    setAbortSignalCheck((value) => value !== null && typeof value === "object" && #aborted in value);
  }

  static #check(signal) {
    if (!(signal !== null && typeof signal === "object" && #aborted in signal)) {
      throw new TypeError("Illegal invocation");
    }
    return signal;
  }

  static abort(reason = undefined) {
    const signal = new AbortSignal(kCreate);
    signal.#markAborted(reason);
    return signal;
  }

  static timeout(ms) {
    const delay = Number(ms);
    if (!Number.isFinite(delay) || delay < 0 || delay > Number.MAX_SAFE_INTEGER) {
      throw new TypeError(`AbortSignal.timeout: ${ms} is not a valid number of milliseconds`);
    }
    const signal = new AbortSignal(kCreate);
    // A pending timeout alone does not keep the runtime alive.
    setTimeoutUnref(() => {
      signal[signalAbort](new DOMException("Signal timed out.", "TimeoutError"));
    }, delay);
    return signal;
  }

  // A signal that aborts with the first of `signals`; it follows their plain
  // sources directly, so chains of any() stay flat.
  static any(signals) {
    const list = [...signals];
    for (const s of list) {
      if (!(s instanceof AbortSignal) || !(#aborted in s)) throw new TypeError("AbortSignal.any requires AbortSignals");
    }
    const result = new AbortSignal(kCreate);
    for (const s of list) {
      if (s.#aborted) {
        result.#markAborted(s.#reason);
        return result;
      }
    }
    result.#dependent = true;
    const seen = new Set();
    for (const s of list) {
      for (const source of s.#dependent ? live(s.#sources) : [s]) {
        if (seen.has(source)) continue;
        seen.add(source);
        result.#sources.push(new WeakRef(source));
        source.#dependents.push(new WeakRef(result));
      }
    }
    return result;
  }

  get aborted() {
    return AbortSignal.#check(this).#aborted;
  }

  get reason() {
    return AbortSignal.#check(this).#reason;
  }

  throwIfAborted() {
    if (AbortSignal.#check(this).#aborted) throw this.#reason;
  }

  [add](algorithm) {
    if (!this.#aborted) this.#algorithms.add(algorithm);
  }

  [remove](algorithm) {
    this.#algorithms.delete(algorithm);
  }

  #markAborted(reason) {
    this.#aborted = true;
    this.#reason = reason === undefined ? new DOMException("The signal has been aborted", "AbortError") : reason;
  }

  #runAbortSteps() {
    const algorithms = [...this.#algorithms];
    this.#algorithms.clear();
    for (const algorithm of algorithms) algorithm();
    const event = new Event("abort");
    setIsTrusted(event, true);
    this.dispatchEvent(event);
  }

  // Dependents are all marked aborted before any abort event fires.
  [signalAbort](reason = undefined) {
    if (this.#aborted) return;
    this.#markAborted(reason);
    const dependents = [];
    for (const d of live(this.#dependents)) {
      if (d.#aborted) continue;
      d.#markAborted(this.#reason);
      dependents.push(d);
    }
    this.#dependents = [];
    this.#runAbortSteps();
    for (const d of dependents) d.#runAbortSteps();
  }

  get [Symbol.toStringTag]() {
    return "AbortSignal";
  }

  [customInspect]() {
    return inspectAs("AbortSignal", { aborted: this.aborted, reason: this.reason });
  }
}
defineEventHandler(AbortSignal.prototype, "abort");

export function newSignal() {
  return new AbortSignal(kCreate);
}

export class AbortController {
  #signal = new AbortSignal(kCreate);

  get signal() {
    return this.#signal;
  }

  abort(reason = undefined) {
    this.#signal[signalAbort](reason);
  }

  get [Symbol.toStringTag]() {
    return "AbortController";
  }
}

