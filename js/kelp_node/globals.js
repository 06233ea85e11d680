// Installs the platform's Node globals `Buffer` and `process` before any
// module runs, where nothing has provided them yet.
import { Buffer } from "ext:kelp_node/buffer.js";
import { process } from "ext:kelp_node/process.js";

for (const [name, value] of [["Buffer", Buffer], ["process", process]]) {
  if (globalThis[name] === undefined) {
    Object.defineProperty(globalThis, name, { value, writable: true, enumerable: false, configurable: true });
  }
}
