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

export const process = {
  env: { NODE_ENV: envVar("NODE_ENV") ?? "development" },
  cwd: currentDir,
  platform: platformName(),
  argv: ["node"],
  version: `v${nodeVersion}`,
  versions: { node: nodeVersion, v8: attempt(() => ns().version.v8, "10.2") },
  exit(code = 0) {
    const exit = attempt(() => ns().exit, undefined);
    if (typeof exit === "function") exit.call(ns(), code);
  },
  // A microtask, so the callback runs before promise callbacks queued later.
  nextTick(fn, ...args) {
    if (typeof fn !== "function") throw new TypeError("The \"callback\" argument must be of type function");
    queueMicrotask(() => fn(...args));
  },
  hrtime,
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
