// Kelp.errors: the classes op errors are built from, the same ones the core
// throws, so that `instanceof` holds.
const ops = globalThis.Kelp.core.ops;

const names = [
  "NotFound", "PermissionDenied", "ConnectionRefused", "ConnectionReset", "ConnectionAborted", "NotConnected",
  "AddrInUse", "AddrNotAvailable", "BrokenPipe", "AlreadyExists", "InvalidData", "TimedOut", "Interrupted",
  "WriteZero", "WouldBlock", "UnexpectedEof", "BadResource", "Http", "Busy", "NotSupported", "FilesystemLoop",
  "IsADirectory", "NetworkUnreachable", "NotADirectory",
];

function classOf(name) {
  try {
    ops.op_runtime_error_class(name);
  } catch (err) {
    return err.constructor;
  }
  return undefined;
}

export const errors = Object.fromEntries(names.map((name) => [name, classOf(name)]));
