// Installs the global console and Kelp.inspect.
import { Console, inspect } from "ext:kelp_console/console.js";
import { applyToGlobal, nonEnumerable } from "ext:kelp/kelp.js";

const core = globalThis.Kelp.core;

applyToGlobal({
  // Warnings and errors (levels 2 and 3) go to standard error.
  console: nonEnumerable(new Console((msg, level) => core.print(msg, level > 1))),
});

globalThis.Kelp.inspect = inspect;
