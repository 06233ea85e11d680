// The global scope of a dedicated worker: postMessage, close, name and the
// message events from the parent.
import { MessageEvent, eventTargetData, initEventTarget, setGlobalReference, setIsTrusted } from "ext:kelp_web/events.js";
import { DedicatedWorkerGlobalScope, navigator } from "ext:kelp_web/global_interfaces.js";
import { locationDescriptor, setLocationHref } from "ext:kelp_web/location.js";
import { asDataCloneError, transferList, Worker } from "ext:kelp_worker_host/worker.js";

const ops = globalThis.Kelp.core.ops;

if (globalThis[eventTargetData] === undefined) {
  Object.setPrototypeOf(globalThis, DedicatedWorkerGlobalScope.prototype);
  setGlobalReference(globalThis);
  initEventTarget(globalThis);
}

function postMessage(message, options = undefined) {
  try {
    ops.op_worker_post_message(message, transferList(options));
  } catch (err) {
    throw asDataCloneError(err);
  }
}

function close() {
  ops.op_worker_close();
}

function handler(name) {
  let current = null;
  let listening = false;
  return {
    get() {
      return current;
    },
    set(value) {
      current = typeof value === "function" ? value : null;
      if (!listening) {
        listening = true;
        globalThis.addEventListener(name, (event) => current?.call(globalThis, event));
      }
    },
    enumerable: true,
    configurable: true,
  };
}

const name = ops.op_worker_name();

// A worker's location is its main module.
if (typeof globalThis.URL === "function") {
  setLocationHref(ops.op_worker_location());
  Object.defineProperty(globalThis, "location", locationDescriptor);
}
const workerNavigator = Object.create(navigator, {
  userAgent: { get: () => "kelp_0.2.6", enumerable: true, configurable: true },
});

Object.defineProperties(globalThis, {
  self: { get: () => globalThis, enumerable: true, configurable: true },
  name: { get: () => name, enumerable: true, configurable: true },
  postMessage: { value: postMessage, writable: true, enumerable: true, configurable: true },
  close: { value: close, writable: true, enumerable: true, configurable: true },
  Worker: { value: Worker, writable: true, enumerable: false, configurable: true },
  navigator: { get: () => workerNavigator, enumerable: true, configurable: true },
  onmessage: handler("message"),
  onmessageerror: handler("messageerror"),
});

function fire(event) {
  setIsTrusted(event, true);
  globalThis.dispatchEvent(event);
}

// Messages arrive in loop turns, after the main module's synchronous body.
(async () => {
  for (;;) {
    let next;
    try {
      next = await ops.op_worker_recv_message();
    } catch {
      fire(new MessageEvent("messageerror"));
      continue;
    }
    if (next === null) return;
    fire(new MessageEvent("message", { data: next.data }));
  }
})();
