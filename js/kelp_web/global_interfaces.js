// Interfaces of the global scopes and the navigator.
import { EventTarget } from "ext:kelp_web/events.js";

const kCreate = Symbol("create");

function illegal(key) {
  if (key !== kCreate) throw new TypeError("Illegal constructor");
}

export class Window extends EventTarget {
  constructor(key = undefined) {
    illegal(key);
    super();
  }
  get [Symbol.toStringTag]() {
    return "Window";
  }
}

export class WorkerGlobalScope extends EventTarget {
  constructor(key = undefined) {
    illegal(key);
    super();
  }
  get [Symbol.toStringTag]() {
    return "WorkerGlobalScope";
  }
}

export class DedicatedWorkerGlobalScope extends WorkerGlobalScope {
  constructor(key = undefined) {
    illegal(key);
    super(key);
  }
  get [Symbol.toStringTag]() {
    return "DedicatedWorkerGlobalScope";
  }
}

export const windowConstructorDescriptor = { value: Window, enumerable: false, configurable: true, writable: true };
export const workerGlobalScopeConstructorDescriptor = {
  value: WorkerGlobalScope, enumerable: false, configurable: true, writable: true,
};
export const dedicatedWorkerGlobalScopeConstructorDescriptor = {
  value: DedicatedWorkerGlobalScope, enumerable: false, configurable: true, writable: true,
};

export class Navigator {
  constructor(key = undefined) {
    illegal(key);
  }
  get hardwareConcurrency() {
    return globalThis.Kelp.core.ops.op_web_hardware_concurrency();
  }
  get userAgent() {
    return "kelp/0.2.6";
  }
  get language() {
    return "en-US";
  }
  get languages() {
    return ["en-US"];
  }
  get [Symbol.toStringTag]() {
    return "Navigator";
  }
}

export const navigator = new Navigator(kCreate);
