// Terminal queries on the standard streams (resource ids 0 to 2).
const ops = globalThis.Kelp.core.ops;

export function isatty(rid) {
  if (typeof rid !== "number") throw new TypeError("rid must be a number");
  return ops.op_terminal_isatty(rid);
}

export function consoleSize() {
  if (typeof ops.op_console_size !== "function") {
    throw new Error("The console size is not available in this runtime");
  }
  const size = new Uint32Array(2);
  ops.op_console_size(size);
  return { columns: size[0], rows: size[1] };
}
