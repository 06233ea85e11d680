// The `process` object libraries read: environment, platform, versions,
// nextTick and high-resolution time. Listener methods accept and ignore
// subscriptions, since this process never emits Node's process events.
import { queueMicrotask } from "ext:kelp_web/timers.js";
import { attempt, currentDir, envVar, platformName } from "ext:kelp_node/host.js";

const ns = () => globalThis.Kelp;

const nodeVersion = "18.19.0";

function hrtime(previous = undefined) {
  const now = hrtime.bigint();
  let sec = Number(now / 1000000000n);
  let nsec = Number(now % 1000000000n);
  if (previous !== undefined) {
    if (!Array.isArray(previous) || previous.length !== 2) {
      throw new TypeError("The \"time\" argument must be an array of two numbers");
    }
    sec -= previous[0];
    nsec -= previous[1];
    if (nsec < 0) {
      sec -= 1;
      nsec += 1e9;
    }
  }
  return [sec, nsec];
}
hrtime.bigint = () => {
  const ms = performance.timeOrigin + performance.now();
  return BigInt(Math.floor(ms * 1e6));
};

// Ticks run before promise callbacks: the event loop calls runTicks before
// each microtask checkpoint, and again after it while it finds ticks.
// Ticks queued meanwhile wait in a fresh batch, so a chain of ticks that
// never ends holds one batch at a time, not a queue that only grows.
let ticks = [];

// With `drop`, after terminated work, the queue is emptied unrun.
function runTicks(drop = false) {
  if (drop === true) ticks = [];
  if (ticks.length === 0) return false;
  while (ticks.length > 0) {
    const batch = ticks;
    ticks = [];
    let next = 0;
    try {
      while (next < batch.length) {
        const [fn, args] = batch[next++];
        fn(...args);
      }
    } finally {
      // After a throw the rest of the batch still runs first.
      if (next < batch.length) ticks = batch.slice(next).concat(ticks);
    }
  }
  return true;
}

const tickLoop = attempt(() => ns().core.setTickCallback(runTicks) ?? true, false);

// Values are stored as strings, as Node's environment does.
const env = new Proxy(
  { NODE_ENV: envVar("NODE_ENV") ?? "development" },
  {
    set(target, name, value) {
      if (typeof name === "symbol") return Reflect.set(target, name, value);
      target[name] = `${value}`;
      return true;
    },
    defineProperty(target, name, desc) {
      if (typeof name !== "symbol" && "value" in desc) desc = { ...desc, value: `${desc.value}` };
      return Reflect.defineProperty(target, name, desc);
    },
  },
);

export const process = {
  env,
  cwd: currentDir,
  platform: platformName(),
  argv: ["node"],
  version: `v${nodeVersion}`,
  versions: { node: nodeVersion, v8: attempt(() => ns().version.v8, "10.2") },
  exit(code = 0) {
    const exit = attempt(() => ns().exit, undefined);
    if (typeof exit === "function") exit.call(ns(), code);
  },
  nextTick(fn, ...args) {
    if (typeof fn !== "function") {
      throw Object.assign(new TypeError("The \"callback\" argument must be of type function"),
        { code: "ERR_INVALID_ARG_TYPE" });
    }
    if (tickLoop) ticks.push([fn, args]);
    else queueMicrotask(() => fn(...args));
  },
  hrtime,
  get pid() {
    return attempt(() => ns().pid, undefined);
  },
  emitWarning(warning, type = undefined) {
    const text = warning instanceof Error ? `${warning.name}: ${warning.message}` : `${type ?? "Warning"}: ${warning}`;
    console.warn(text);
  },
  listeners() {
    return [];
  },
  emit() {
    return false;
  },
};

for (const name of ["on", "once", "off", "addListener", "removeListener", "removeAllListeners"]) {
  process[name] = function () {
    return this;
  };
}
