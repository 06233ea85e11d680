// setTimeout and friends over the core's timers. Ids are small integers
// owned here; each maps to the core timer currently serving it.
import { reportUncaught } from "ext:kelp_web/events.js";

const core = () => globalThis.Kelp.core;

const active = new Map(); // id -> { coreId, repeat, ref }
let nextId = 1;

// Delays above 2^31-1 ms run as 1 ms rather than as a timer that never
// fires; negative and NaN delays as 0.
function toDelay(ms) {
  const n = Number(ms);
  if (n > 2 ** 31 - 1) return 1;
  return n > 0 ? n : 0;
}

function schedule(callback, delay, args, repeat, ref) {
  if (typeof callback !== "function") {
    const code = String(callback);
    callback = () => (0, eval)(code);
  }
  const id = nextId++;
  const entry = { coreId: 0, repeat, ref };
  const fire = () => {
    if (!active.has(id)) return;
    if (!repeat) active.delete(id);
    callback.apply(globalThis, args);
  };
  entry.coreId = core().queueTimer(toDelay(delay), repeat, fire);
  if (!ref) core().unrefTimer(entry.coreId);
  active.set(id, entry);
  return id;
}

export function setTimeout(callback, timeout = 0, ...args) {
  return schedule(callback, timeout, args, false, true);
}

export function setInterval(callback, timeout = 0, ...args) {
  return schedule(callback, timeout, args, true, true);
}

// Runs the callback in a later turn, as a zero-delay timer.
export function setImmediate(callback, ...args) {
  return schedule(callback, 0, args, false, true);
}

// A timer that does not keep the runtime alive (AbortSignal.timeout).
export function setTimeoutUnref(callback, timeout = 0, ...args) {
  return schedule(callback, timeout, args, false, false);
}

function clear(id = 0) {
  const key = Number(id);
  const entry = active.get(key);
  if (entry === undefined) return;
  active.delete(key);
  core().cancelTimer(entry.coreId);
}

export function clearTimeout(id = 0) {
  clear(id);
}

export function clearInterval(id = 0) {
  clear(id);
}

export function clearImmediate(id = 0) {
  clear(id);
}

export function refTimer(id) {
  const entry = active.get(Number(id));
  if (entry === undefined || entry.ref) return;
  entry.ref = true;
  core().refTimer(entry.coreId);
}

export function unrefTimer(id) {
  const entry = active.get(Number(id));
  if (entry === undefined || !entry.ref) return;
  entry.ref = false;
  core().unrefTimer(entry.coreId);
}

// Milliseconds since the runtime started, high resolution when allowed.
export function opNow() {
  return core().ops.op_web_now();
}

export function queueMicrotask(callback) {
  if (typeof callback !== "function") throw new TypeError("queueMicrotask requires a function");
  Promise.resolve().then(() => {
    try {
      callback();
    } catch (err) {
      reportUncaught(err);
    }
  });
}
