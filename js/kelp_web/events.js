// DOM events without a DOM tree: dispatch runs the listeners of one target.
import { customInspect, inspectAs } from "ext:kelp_web/infra.js";
import { DOMException } from "ext:kelp_web/dom_exception.js";
import { PlatformObject } from "ext:kelp_web/platform_object.js";

const kStop = Symbol("stopPropagation");
const kStopImmediate = Symbol("stopImmediatePropagation");
const kCanceled = Symbol("canceled");
const kDispatching = Symbol("dispatching");
const kTarget = Symbol("target");
const kCurrentTarget = Symbol("currentTarget");
const kPhase = Symbol("phase");
const kTrusted = Symbol("isTrusted");
const kInit = Symbol("init");
const kInPassive = Symbol("inPassiveListener");
export const eventTargetData = Symbol("eventTargetData");

export class Event {
  constructor(type, eventInitDict = {}) {
    if (arguments.length === 0) throw new TypeError("Event constructor requires a type");
    const init = eventInitDict ?? {};
    this[kInit] = {
      type: String(type),
      bubbles: !!init.bubbles,
      cancelable: !!init.cancelable,
      composed: !!init.composed,
    };
    this[kStop] = false;
    this[kStopImmediate] = false;
    this[kCanceled] = false;
    this[kDispatching] = false;
    this[kTarget] = null;
    this[kCurrentTarget] = null;
    this[kPhase] = 0;
    this[kInPassive] = false;
    this[kTrusted] = false;
    this.timeStamp = Date.now();
  }

  get type() {
    return this[kInit].type;
  }
  get bubbles() {
    return this[kInit].bubbles;
  }
  get cancelable() {
    return this[kInit].cancelable;
  }
  get composed() {
    return this[kInit].composed;
  }
  get target() {
    return this[kTarget];
  }
  get srcElement() {
    return this[kTarget];
  }
  get currentTarget() {
    return this[kCurrentTarget];
  }
  get eventPhase() {
    return this[kPhase];
  }
  get isTrusted() {
    return this[kTrusted];
  }
  get defaultPrevented() {
    return this[kCanceled];
  }
  get returnValue() {
    return !this[kCanceled];
  }
  set returnValue(v) {
    if (!v) this.preventDefault();
  }
  get cancelBubble() {
    return this[kStop];
  }
  set cancelBubble(v) {
    if (v) this[kStop] = true;
  }

  composedPath() {
    return this[kDispatching] && this[kTarget] ? [this[kTarget]] : [];
  }

  preventDefault() {
    if (this[kInit].cancelable && !this[kInPassive]) this[kCanceled] = true;
  }

  stopPropagation() {
    this[kStop] = true;
  }

  stopImmediatePropagation() {
    this[kStop] = true;
    this[kStopImmediate] = true;
  }

  initEvent(type, bubbles = false, cancelable = false) {
    if (this[kDispatching]) return;
    this[kInit] = { ...this[kInit], type: String(type), bubbles: !!bubbles, cancelable: !!cancelable };
    this[kStop] = this[kStopImmediate] = this[kCanceled] = false;
    this[kTarget] = null;
  }

  get [Symbol.toStringTag]() {
    return "Event";
  }

  [customInspect]() {
    return inspectAs(this.constructor.name, { type: this.type, defaultPrevented: this.defaultPrevented, cancelable: this.cancelable, timeStamp: this.timeStamp });
  }
}

for (const [name, value] of [["NONE", 0], ["CAPTURING_PHASE", 1], ["AT_TARGET", 2], ["BUBBLING_PHASE", 3]]) {
  Object.defineProperty(Event, name, { value, enumerable: true });
  Object.defineProperty(Event.prototype, name, { value, enumerable: true });
}

export function setIsTrusted(event, value) {
  event[kTrusted] = !!value;
}

export function setTarget(event, target) {
  event[kTarget] = target;
}

// Set by the AbortSignal module, which builds on this one.
let isAbortSignal = () => false;
export function setAbortSignalCheck(check) {
  isAbortSignal = check;
}

function normalizeOptions(options, forAdd) {
  if (typeof options === "boolean" || options === undefined || options === null) {
    return { capture: !!options, once: false, passive: false, signal: undefined };
  }
  const out = { capture: !!options.capture, once: false, passive: false, signal: undefined };
  if (forAdd) {
    out.once = !!options.once;
    out.passive = !!options.passive;
    out.signal = options.signal;
    if (out.signal !== undefined && !isAbortSignal(out.signal)) {
      throw new TypeError("The signal option must be an AbortSignal");
    }
  }
  return out;
}

let globalRef = null;

// The global object dispatches for itself when a listener method is called
// without a receiver (plain `addEventListener(...)` at top level).
function targetOf(self) {
  return self === undefined || self === null ? globalRef : self;
}

function dataOf(target) {
  if (target?.[eventTargetData] === undefined) {
    throw new TypeError("Illegal invocation: not an EventTarget");
  }
  return target[eventTargetData];
}

export function initEventTarget(target) {
  if (target[eventTargetData] === undefined) {
    Object.defineProperty(target, eventTargetData, {
      value: { listeners: new Map() },
      enumerable: false,
      configurable: true,
    });
  }
}

export function setGlobalReference(global) {
  globalRef = global;
}

export class EventTarget extends PlatformObject {
  constructor() {
    super();
    initEventTarget(this);
  }

  addEventListener(type, callback, options = undefined) {
    const target = targetOf(this);
    const data = dataOf(target);
    if (arguments.length < 2) throw new TypeError("addEventListener requires 2 arguments");
    // Options are converted (and may throw) even for a null callback.
    const opts = normalizeOptions(options, true);
    if (callback === null || callback === undefined) return;
    if (opts.signal?.aborted) return;
    type = String(type);
    let list = data.listeners.get(type);
    if (!list) data.listeners.set(type, (list = []));
    if (list.some((l) => l.callback === callback && l.capture === opts.capture)) return;
    const entry = { callback, ...opts, removed: false };
    list.push(entry);
    if (opts.signal) {
      opts.signal.addEventListener("abort", () => target.removeEventListener(type, callback, opts), { once: true });
    }
  }

  removeEventListener(type, callback, options = undefined) {
    const data = dataOf(targetOf(this));
    if (callback === null || callback === undefined) return;
    const { capture } = normalizeOptions(options, false);
    const list = data.listeners.get(String(type));
    if (!list) return;
    const i = list.findIndex((l) => l.callback === callback && l.capture === capture);
    if (i !== -1) {
      list[i].removed = true;
      list.splice(i, 1);
    }
  }

  dispatchEvent(event) {
    const target = targetOf(this);
    dataOf(target);
    if (!(event instanceof Event)) throw new TypeError("dispatchEvent requires an Event");
    if (event[kDispatching]) {
      throw new DOMException("The event is already being dispatched.", "InvalidStateError");
    }
    return dispatch(target, event);
  }

  get [Symbol.toStringTag]() {
    return "EventTarget";
  }
}

function invokeListeners(target, event, phase) {
  const data = target[eventTargetData];
  const list = data.listeners.get(event.type);
  if (!list) return;
  for (const l of list.slice()) {
    if (l.removed) continue;
    if (phase === "capture" && !l.capture) continue;
    if (phase === "bubble" && l.capture) continue;
    if (l.once) target.removeEventListener(event.type, l.callback, { capture: l.capture });
    if (l.passive) event[kInPassive] = true;
    try {
      if (typeof l.callback === "function") l.callback.call(target, event);
      else if (typeof l.callback?.handleEvent === "function") l.callback.handleEvent(event);
    } catch (err) {
      reportUncaught(err);
    }
    event[kInPassive] = false;
    if (event[kStopImmediate]) break;
  }
}

function dispatch(target, event) {
  event[kDispatching] = true;
  event[kTarget] = target;
  event[kCurrentTarget] = target;
  event[kPhase] = Event.AT_TARGET;
  try {
    if (!event[kStop]) invokeListeners(target, event, "capture");
    if (!event[kStop]) invokeListeners(target, event, "bubble");
  } finally {
    event[kPhase] = Event.NONE;
    event[kCurrentTarget] = null;
    event[kDispatching] = false;
    event[kStop] = false;
    event[kStopImmediate] = false;
  }
  return !event[kCanceled];
}

// Handler properties such as `onmessage` or `onabort`.
export function defineEventHandler(proto, name) {
  const key = Symbol(`on${name}`);
  Object.defineProperty(proto, `on${name}`, {
    get() {
      return this[key]?.handler ?? null;
    },
    set(value) {
      if (this[key] === undefined) {
        const holder = { handler: null };
        this[key] = holder;
        this.addEventListener(name, (evt) => {
          if (typeof holder.handler !== "function") return;
          const result = holder.handler.call(this, evt);
          if (name === "error" && result === true) evt.preventDefault();
          else if (result === false) evt.preventDefault();
        });
      }
      this[key].handler = typeof value === "function" || (value !== null && typeof value === "object") ? value : null;
    },
    configurable: true,
    enumerable: true,
  });
}

export class CustomEvent extends Event {
  #detail;
  constructor(type, eventInitDict = {}) {
    super(type, eventInitDict);
    this.#detail = eventInitDict?.detail ?? null;
  }
  get detail() {
    return this.#detail;
  }
  get [Symbol.toStringTag]() {
    return "CustomEvent";
  }
}

export class ErrorEvent extends Event {
  #message;
  #filename;
  #lineno;
  #colno;
  #error;
  constructor(type, eventInitDict = {}) {
    super(type, eventInitDict);
    const init = eventInitDict ?? {};
    this.#message = init.message !== undefined ? String(init.message) : "";
    this.#filename = init.filename !== undefined ? String(init.filename) : "";
    this.#lineno = init.lineno >>> 0;
    this.#colno = init.colno >>> 0;
    this.#error = init.error;
  }
  get message() {
    return this.#message;
  }
  get filename() {
    return this.#filename;
  }
  get lineno() {
    return this.#lineno;
  }
  get colno() {
    return this.#colno;
  }
  get error() {
    return this.#error;
  }
  get [Symbol.toStringTag]() {
    return "ErrorEvent";
  }
}

export class CloseEvent extends Event {
  #wasClean;
  #code;
  #reason;
  constructor(type, eventInitDict = {}) {
    super(type, eventInitDict);
    const init = eventInitDict ?? {};
    this.#wasClean = !!init.wasClean;
    this.#code = (init.code ?? 0) & 0xffff;
    this.#reason = init.reason !== undefined ? String(init.reason) : "";
  }
  get wasClean() {
    return this.#wasClean;
  }
  get code() {
    return this.#code;
  }
  get reason() {
    return this.#reason;
  }
  get [Symbol.toStringTag]() {
    return "CloseEvent";
  }
}

export class MessageEvent extends Event {
  #data;
  #origin;
  #lastEventId;
  #source;
  #ports;
  constructor(type, eventInitDict = {}) {
    super(type, eventInitDict);
    const init = eventInitDict ?? {};
    this.#data = init.data === undefined ? null : init.data;
    this.#origin = init.origin !== undefined ? String(init.origin) : "";
    this.#lastEventId = init.lastEventId !== undefined ? String(init.lastEventId) : "";
    this.#source = init.source ?? null;
    this.#ports = Object.freeze([...(init.ports ?? [])]);
  }
  get data() {
    return this.#data;
  }
  get origin() {
    return this.#origin;
  }
  get lastEventId() {
    return this.#lastEventId;
  }
  get source() {
    return this.#source;
  }
  get ports() {
    return this.#ports;
  }
  get [Symbol.toStringTag]() {
    return "MessageEvent";
  }
}

export class ProgressEvent extends Event {
  #lengthComputable;
  #loaded;
  #total;
  constructor(type, eventInitDict = {}) {
    super(type, eventInitDict);
    const init = eventInitDict ?? {};
    this.#lengthComputable = !!init.lengthComputable;
    this.#loaded = Number(init.loaded ?? 0);
    this.#total = Number(init.total ?? 0);
  }
  get lengthComputable() {
    return this.#lengthComputable;
  }
  get loaded() {
    return this.#loaded;
  }
  get total() {
    return this.#total;
  }
  get [Symbol.toStringTag]() {
    return "ProgressEvent";
  }
}

export class PromiseRejectionEvent extends Event {
  #promise;
  #reason;
  constructor(type, eventInitDict = {}) {
    super(type, eventInitDict);
    const init = eventInitDict ?? {};
    if (!(init.promise instanceof Promise)) {
      throw new TypeError("PromiseRejectionEvent requires a promise");
    }
    this.#promise = init.promise;
    this.#reason = init.reason;
  }
  get promise() {
    return this.#promise;
  }
  get reason() {
    return this.#reason;
  }
  get [Symbol.toStringTag]() {
    return "PromiseRejectionEvent";
  }
}

function errorLocation(error) {
  const stack = typeof error?.stack === "string" ? error.stack : "";
  const m = /\bat (?:.*\()?(\S+?):(\d+):(\d+)\)?$/m.exec(stack);
  return m ? { filename: m[1], lineno: Number(m[2]), colno: Number(m[3]) } : { filename: "", lineno: 0, colno: 0 };
}

// Values being thrown again so that the core fails the loop with them;
// the core's report callback lets them pass without a second event.
const rethrowing = new Set();

function dispatchErrorEvent(error) {
  const target = globalRef;
  if (target === null || target[eventTargetData] === undefined) return false;
  const event = new ErrorEvent("error", {
    cancelable: true,
    message: error instanceof Error ? error.message : String(error),
    error,
    ...errorLocation(error),
  });
  event[kTrusted] = true;
  return !dispatch(target, event);
}

// The core's exception-report callback: an "error" event on the global
// object; true (handled) when a listener cancelled it.
export function reportException(error) {
  if (rethrowing.has(error)) {
    rethrowing.delete(error);
    return false;
  }
  return dispatchErrorEvent(error);
}

// An exception caught here that nobody else will see (a throwing listener,
// reportError): reported as an event and, when not cancelled, thrown again
// from a task so that the core treats it as uncaught.
export function reportUncaught(error) {
  if (dispatchErrorEvent(error)) return;
  rethrowing.add(error);
  globalThis.Kelp.core.queueTimer(0, false, () => {
    throw error;
  });
}

export function reportError(error) {
  if (arguments.length === 0) throw new TypeError("reportError requires 1 argument");
  reportUncaught(error);
}
