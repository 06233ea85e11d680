// BroadcastChannel across a runtime instance and its workers: a message
// goes, serialised, to every other open channel of the same name, in this
// runtime or another one sharing its hub.
import { DOMException } from "ext:kelp_web/dom_exception.js";
import { defineEventHandler, EventTarget, MessageEvent, setIsTrusted } from "ext:kelp_web/events.js";
import { deserialize, serialize } from "ext:kelp_web/structured_clone.js";

const ops = globalThis.Kelp.core.ops;

function fire(target, event) {
  setIsTrusted(event, true);
  target.dispatchEvent(event);
}

export class BroadcastChannel extends EventTarget {
  #name;
  #rid;
  #closed = false;

  constructor(name) {
    if (arguments.length === 0) throw new TypeError("BroadcastChannel requires a name");
    super();
    this.#name = String(name);
    this.#rid = ops.op_broadcast_subscribe(this.#name);
    this.#poll();
  }

  get name() {
    return this.#name;
  }

  postMessage(message) {
    if (this.#closed) throw new DOMException("BroadcastChannel is closed.", "InvalidStateError");
    ops.op_broadcast_send(this.#rid, serialize(message));
  }

  close() {
    if (this.#closed) return;
    this.#closed = true;
    ops.op_broadcast_unsubscribe(this.#rid);
  }

  // Each message arrives as a task of its own; closing ends the wait.
  async #poll() {
    for (;;) {
      const bytes = await ops.op_broadcast_recv(this.#rid);
      if (bytes === null || this.#closed) return;
      let data;
      try {
        data = deserialize(bytes);
      } catch {
        fire(this, new MessageEvent("messageerror"));
        continue;
      }
      fire(this, new MessageEvent("message", { data }));
    }
  }

  get [Symbol.toStringTag]() {
    return "BroadcastChannel";
  }
}
defineEventHandler(BroadcastChannel.prototype, "message");
defineEventHandler(BroadcastChannel.prototype, "messageerror");
