// AbortController and AbortSignal, with timeout and any.
import { customInspect, inspectAs } from "ext:kelp_web/infra.js";
import { DOMException } from "ext:kelp_web/dom_exception.js";
import { defineEventHandler, Event, EventTarget, setIsTrusted } from "ext:kelp_web/events.js";
import { setTimeoutUnref } from "ext:kelp_web/timers.js";

const kCreate = Symbol("create");
const kAborted = Symbol("aborted");
const kReason = Symbol("reason");
const kAlgorithms = Symbol("algorithms");
const kDependents = Symbol("dependents");

export const add = Symbol("add");
export const remove = Symbol("remove");
export const signalAbort = Symbol("signalAbort");

export class AbortSignal extends EventTarget {
  constructor(key = undefined) {
    if (key !== kCreate) throw new TypeError("Illegal constructor");
    super();
    this[kAborted] = false;
    this[kReason] = undefined;
    this[kAlgorithms] = new Set();
    this[kDependents] = [];
  }

  static abort(reason = undefined) {
    const signal = new AbortSignal(kCreate);
    signal[signalAbort](reason);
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

  static any(signals) {
    const list = [...signals];
    const result = new AbortSignal(kCreate);
    for (const s of list) {
      if (!(s instanceof AbortSignal)) throw new TypeError("AbortSignal.any requires AbortSignals");
      if (s.aborted) {
        result[signalAbort](s.reason);
        return result;
      }
    }
    for (const s of list) s[kDependents].push(new WeakRef(result));
    return result;
  }

  get aborted() {
    return this[kAborted];
  }

  get reason() {
    return this[kReason];
  }

  throwIfAborted() {
    if (this[kAborted]) throw this[kReason];
  }

  [add](algorithm) {
    if (!this[kAborted]) this[kAlgorithms].add(algorithm);
  }

  [remove](algorithm) {
    this[kAlgorithms].delete(algorithm);
  }

  [signalAbort](reason = undefined) {
    if (this[kAborted]) return;
    this[kAborted] = true;
    this[kReason] = reason === undefined ? new DOMException("The signal has been aborted", "AbortError") : reason;
    const algorithms = [...this[kAlgorithms]];
    this[kAlgorithms].clear();
    for (const algorithm of algorithms) algorithm();
    const event = new Event("abort");
    setIsTrusted(event, true);
    this.dispatchEvent(event);
    for (const ref of this[kDependents]) ref.deref()?.[signalAbort](this[kReason]);
    this[kDependents] = [];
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

