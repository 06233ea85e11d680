// Guarded probes of the runtime namespace: a missing member picks a default.
const ns = () => globalThis.Kelp;

export function attempt(fn, fallback) {
  try {
    return fn();
  } catch {
    return fallback;
  }
}

export function platformName() {
  return attempt(() => ({ darwin: "darwin", windows: "win32" })[ns().build.os] ?? "linux", "linux");
}

export function currentDir() {
  return attempt(() => ns().cwd() || "/", "/");
}

export function envVar(name) {
  return attempt(() => ns().env.get(name) || undefined, undefined);
}
