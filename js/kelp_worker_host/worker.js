// The Worker class of the parent: starts a module worker on its own thread
// and relays messages and errors as events.
import { DOMException } from "ext:kelp_web/dom_exception.js";
import { ErrorEvent, EventTarget, MessageEvent, defineEventHandler, reportError, setIsTrusted } from "ext:kelp_web/events.js";

const ops = globalThis.Kelp.core.ops;

export function transferList(options) {
  if (options === undefined || options === null) return [];
  if (Array.isArray(options)) return options;
  if (typeof options === "object" && options.transfer !== undefined) return [...options.transfer];
  return [];
}

// V8 reports uncloneable values as plain Errors.
export function asDataCloneError(err) {
  if (err instanceof DOMException) return err;
  if (err?.name === "DataCloneError" || (err instanceof Error && /(could not|cannot) be cloned/.test(err.message))) {
    return new DOMException(err.message, "DataCloneError");
  }
  return err;
}

function resolveUrl(specifier) {
  const text = String(specifier);
  const base = globalThis.location?.href;
  if (typeof globalThis.URL === "function") {
    try {
      return new globalThis.URL(text, base).href;
    } catch {
      throw new DOMException(`Invalid worker URL "${text}"`, "SyntaxError");
    }
  }
  if (!/^[a-zA-Z][a-zA-Z0-9+.-]*:/.test(text)) {
    throw new DOMException(`Invalid worker URL "${text}"`, "SyntaxError");
  }
  return text;
}

function fire(target, event) {
  setIsTrusted(event, true);
  return target.dispatchEvent(event);
}

export class Worker extends EventTarget {
  #id;
  #name;
  #closed = false;

  constructor(specifier, options = undefined) {
    super();
    if (arguments.length === 0) throw new TypeError("Worker requires 1 argument");
    const type = options?.type ?? "classic";
    if (type !== "module") {
      throw new DOMException(
        'Classic workers are not supported: use new Worker(url, { type: "module" })',
        "NotSupportedError",
      );
    }
    this.#name = options?.name === undefined ? "" : String(options.name);
    this.#id = ops.op_create_worker(resolveUrl(specifier), this.#name);
    this.#poll();
  }

  postMessage(message, options = undefined) {
    if (this.#closed) return;
    try {
      ops.op_host_post_message(this.#id, message, transferList(options));
    } catch (err) {
      throw asDataCloneError(err);
    }
  }

  terminate() {
    if (this.#closed) return;
    this.#closed = true;
    ops.op_host_terminate_worker(this.#id);
  }

  async #poll() {
    while (!this.#closed) {
      let next;
      try {
        next = await ops.op_host_recv_message(this.#id);
      } catch {
        if (this.#closed) return;
        fire(this, new MessageEvent("messageerror"));
        continue;
      }
      if (this.#closed) return;
      if (next === null) {
        // The worker ended by itself: free its thread.
        this.#closed = true;
        ops.op_host_terminate_worker(this.#id);
        return;
      }
      if (next.type === "message") {
        fire(this, new MessageEvent("message", { data: next.data }));
      } else {
        const message = String(next.message).split("\n")[0];
        const event = new ErrorEvent("error", { cancelable: true, message });
        // Not cancelled: uncaught in the parent as well.
        if (fire(this, event)) reportError(new Error(message));
      }
    }
  }

  get [Symbol.toStringTag]() {
    return "Worker";
  }
}
defineEventHandler(Worker.prototype, "message");
defineEventHandler(Worker.prototype, "messageerror");
defineEventHandler(Worker.prototype, "error");
