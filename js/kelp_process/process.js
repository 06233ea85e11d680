// Child processes are not available to page code.
import { notSupported, unsupportedClass, unsupportedFunction } from "ext:kelp_web/not_supported.js";

export const Process = unsupportedClass("Kelp.Process");
export const Command = unsupportedClass("Kelp.Command");
export const ChildProcess = unsupportedClass("Kelp.ChildProcess");
export const run = unsupportedFunction("Kelp.run");

export function kill(_pid, _signal = "SIGTERM") {
  notSupported("Kelp.kill");
}
