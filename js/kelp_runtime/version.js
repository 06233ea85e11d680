// Version and build of the runtime.
const ops = globalThis.Kelp.core.ops;

export const version = Object.freeze({
  kelp: "0.2.6",
  v8: ops.op_bootstrap_v8_version(),
  typescript: "5.8.3",
});

export const build = Object.freeze({
  target: "x86_64-unknown-linux-gnu",
  arch: "x86_64",
  os: "linux",
  vendor: "unknown",
  env: "gnu",
});
