// Error classes and builders for op errors, the promise-rejection and
// exception callbacks of the core, and the global object as an EventTarget.
import { DOMException } from "ext:kelp_web/dom_exception.js";
import * as event from "ext:kelp_web/events.js";
import { DedicatedWorkerGlobalScope } from "ext:kelp_web/global_interfaces.js";
import { defaultInspectOptions, formatArgs, quoteString } from "ext:kelp_console/console.js";

const core = globalThis.Kelp.core;

const errorNames = [
  "NotFound",
  "ConnectionRefused",
  "ConnectionReset",
  "ConnectionAborted",
  "NotConnected",
  "AddrInUse",
  "AddrNotAvailable",
  "BrokenPipe",
  "AlreadyExists",
  "InvalidData",
  "TimedOut",
  "WriteZero",
  "WouldBlock",
  "UnexpectedEof",
  "Http",
  "Busy",
  "PermissionDenied",
  "NotSupported",
  "FilesystemLoop",
  "IsADirectory",
  "NetworkUnreachable",
  "NotADirectory",
];

for (const name of errorNames) {
  const cls = {
    [name]: class extends Error {
      constructor(msg) {
        super(msg);
        this.name = name;
      }
    },
  }[name];
  core.registerErrorClass(name, cls);
}

for (const [key, name] of [
  ["DOMExceptionOperationError", "OperationError"],
  ["DOMExceptionQuotaExceededError", "QuotaExceededError"],
  ["DOMExceptionNotSupportedError", "NotSupported"],
  ["DOMExceptionNetworkError", "NetworkError"],
  ["DOMExceptionAbortError", "AbortError"],
  ["DOMExceptionInvalidCharacterError", "InvalidCharacterError"],
  ["DOMExceptionDataError", "DataError"],
]) {
  core.registerErrorBuilder(key, (msg) => new DOMException(msg, name));
}

// The Node-compatibility layer, evaluated later, may leave its rejection
// hooks here; they are looked up on each call.
const internals = core.internals;

core.setUnhandledPromiseRejectionHandler((promise, reason) => {
  const rejectionEvent = new event.PromiseRejectionEvent("unhandledrejection", {
    cancelable: true,
    promise,
    reason,
  });
  const notCancelled = globalThis.dispatchEvent(rejectionEvent);
  const hook = internals.nodeUnhandledRejectionHook;
  if (notCancelled && typeof hook === "function") hook(rejectionEvent);
  return rejectionEvent.defaultPrevented;
});

core.setHandledPromiseRejectionHandler((promise, reason) => {
  const rejectionEvent = new event.PromiseRejectionEvent("rejectionhandled", { promise, reason });
  globalThis.dispatchEvent(rejectionEvent);
  const hook = internals.nodeRejectionHandledHook;
  if (typeof hook === "function") hook(rejectionEvent);
});

core.setReportExceptionCallback(event.reportException);

core.setFormatExceptionCallback((error) => {
  if (error instanceof Error || (error !== null && typeof error === "object" && Error.prototype.isPrototypeOf(error))) {
    return null;
  }
  // The text becomes part of error messages, never a terminal's: no colours.
  const colors = false;
  if (typeof error === "string") {
    return `Uncaught ${formatArgs([quoteString(error, defaultInspectOptions)], { colors })}`;
  }
  if (typeof globalThis.ErrorEvent === "function" && error instanceof globalThis.ErrorEvent) {
    throw new Error(error.message);
  }
  return `Uncaught ${formatArgs([error], { colors })}`;
});

Object.setPrototypeOf(globalThis, DedicatedWorkerGlobalScope.prototype);
event.setGlobalReference(globalThis);
event.initEventTarget(globalThis);
