// BroadcastChannel between the channels of one runtime instance: a message
// goes, cloned, to every other open channel of the same name.
import { DOMException } from "ext:kelp_web/dom_exception.js";
import { defineEventHandler, EventTarget, MessageEvent, setIsTrusted } from "ext:kelp_web/events.js";
import { structuredCloneValue } from "ext:kelp_web/structured_clone.js";

const channels = new Map(); // name -> Set<BroadcastChannel>

export class BroadcastChannel extends EventTarget {
  #name;
  #closed = false;

  constructor(name) {
    if (arguments.length === 0) throw new TypeError("BroadcastChannel requires a name");
    super();
    this.#name = String(name);
    let set = channels.get(this.#name);
    if (set === undefined) channels.set(this.#name, (set = new Set()));
    set.add(this);
  }

  get name() {
    return this.#name;
  }

  postMessage(message) {
    if (this.#closed) throw new DOMException("BroadcastChannel is closed.", "InvalidStateError");
    const targets = [...(channels.get(this.#name) ?? [])].filter((c) => c !== this);
    if (targets.length === 0) return;
    const data = structuredCloneValue(message);
    // Delivered as a task, after the sender's turn.
    globalThis.Kelp.core.queueTimer(0, false, () => {
      for (const target of targets) {
        if (target.#closed) continue;
        const event = new MessageEvent("message", { data: structuredCloneValue(data) });
        setIsTrusted(event, true);
        target.dispatchEvent(event);
      }
    });
  }

  close() {
    this.#closed = true;
    const set = channels.get(this.#name);
    set?.delete(this);
    if (set?.size === 0) channels.delete(this.#name);
  }

  get [Symbol.toStringTag]() {
    return "BroadcastChannel";
  }
}
defineEventHandler(BroadcastChannel.prototype, "message");
defineEventHandler(BroadcastChannel.prototype, "messageerror");
