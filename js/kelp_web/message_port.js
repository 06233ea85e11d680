// MessageChannel and MessagePort within one runtime instance.
import { DOMException } from "ext:kelp_web/dom_exception.js";
import { defineEventHandler, EventTarget, MessageEvent, setIsTrusted } from "ext:kelp_web/events.js";
import { structuredCloneValue } from "ext:kelp_web/structured_clone.js";

const kCreate = Symbol("create");
const kEntangled = Symbol("entangled");
const kQueue = Symbol("queue");
const kStarted = Symbol("started");
const kClosed = Symbol("closed");

function transferList(options) {
  if (Array.isArray(options)) return options;
  return options?.transfer ? [...options.transfer] : [];
}

export class MessagePort extends EventTarget {
  constructor(key = undefined) {
    if (key !== kCreate) throw new TypeError("Illegal constructor");
    super();
    this[kEntangled] = null;
    this[kQueue] = [];
    this[kStarted] = false;
    this[kClosed] = false;
  }

  postMessage(message, options = undefined) {
    const transfer = transferList(options);
    if (transfer.includes(this)) throw new DOMException("A port cannot transfer itself", "DataCloneError");
    const buffers = transfer.filter((t) => !(t instanceof MessagePort));
    const ports = transfer.filter((t) => t instanceof MessagePort);
    const data = structuredCloneValue(message, buffers);
    const target = this[kEntangled];
    if (target === null || this[kClosed]) return;
    target[kQueue].push({ data, ports });
    if (target[kStarted]) deliverSoon(target);
  }

  start() {
    if (this[kStarted]) return;
    this[kStarted] = true;
    deliverSoon(this);
  }

  close() {
    this[kClosed] = true;
    const other = this[kEntangled];
    this[kEntangled] = null;
    if (other !== null) other[kEntangled] = null;
  }

  get [Symbol.toStringTag]() {
    return "MessagePort";
  }
}
defineEventHandler(MessagePort.prototype, "messageerror");

// Setting onmessage starts the port, as in browsers.
{
  const key = Symbol("onmessage");
  Object.defineProperty(MessagePort.prototype, "onmessage", {
    get() {
      return this[key] ?? null;
    },
    set(value) {
      if (this[key] === undefined) {
        this.addEventListener("message", (e) => {
          if (typeof this[key] === "function") this[key].call(this, e);
        });
      }
      this[key] = typeof value === "function" ? value : null;
      this.start();
    },
    configurable: true,
    enumerable: true,
  });
}

function deliverSoon(port) {
  // Messages arrive as tasks, after the sender's current turn.
  globalThis.Kelp.core.queueTimer(0, false, () => {
    while (port[kStarted] && port[kQueue].length > 0 && !port[kClosed]) {
      const { data, ports } = port[kQueue].shift();
      const event = new MessageEvent("message", { data, ports });
      setIsTrusted(event, true);
      port.dispatchEvent(event);
    }
  });
}

export class MessageChannel {
  #port1 = new MessagePort(kCreate);
  #port2 = new MessagePort(kCreate);

  constructor() {
    this.#port1[kEntangled] = this.#port2;
    this.#port2[kEntangled] = this.#port1;
  }

  get port1() {
    return this.#port1;
  }

  get port2() {
    return this.#port2;
  }

  get [Symbol.toStringTag]() {
    return "MessageChannel";
  }
}

// The global structuredClone.
export function structuredClone(value, options = undefined) {
  if (arguments.length === 0) throw new TypeError("structuredClone requires 1 argument");
  return structuredCloneValue(value, transferList(options).filter((t) => !(t instanceof MessagePort)));
}
