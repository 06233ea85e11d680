// The members of the runtime namespace object.
import { setNoColorFns } from "ext:kelp_console/console.js";
import * as os from "ext:kelp_os/os.js";
import * as signals from "ext:kelp_os/signals.js";
import * as process from "ext:kelp_process/process.js";
import { applyToGlobal, applyToNamespace, getterOnly, nonEnumerable, readOnly } from "ext:kelp/kelp.js";
import { errors } from "ext:kelp_runtime/errors.js";
import { build, version } from "ext:kelp_runtime/version.js";
import * as permissions from "ext:kelp_runtime/permissions.js";
import * as terminal from "ext:kelp_runtime/terminal.js";
import { memoizeLazy } from "ext:kelp_runtime/global_scope.js";
import { Worker } from "ext:kelp_worker_host/worker.js";
import { queueMicrotask } from "ext:kelp_web/timers.js";
import { navigator } from "ext:kelp_web/global_interfaces.js";

const core = globalThis.Kelp.core;
const ops = core.ops;

const getArgs = memoizeLazy(() => ops.op_bootstrap_args());
const getPid = memoizeLazy(() => ops.op_bootstrap_pid());

applyToNamespace({
  pid: getterOnly(getPid),
  ppid: getterOnly(() => ops.op_ppid()),
  noColor: getterOnly(() => ops.op_bootstrap_no_color()),
  args: getterOnly(getArgs),
  mainModule: getterOnly(() => ops.op_main_module()),
  exitCode: {
    get: () => os.getExitCode(),
    set: (value) => os.setExitCode(value),
    enumerable: false,
    configurable: false,
  },
  Process: nonEnumerable(process.Process),
  run: nonEnumerable(process.run),
  kill: nonEnumerable(process.kill),
  Command: nonEnumerable(process.Command),
  ChildProcess: nonEnumerable(process.ChildProcess),
  isatty: nonEnumerable(terminal.isatty),
  consoleSize: nonEnumerable(terminal.consoleSize),
  memoryUsage: nonEnumerable(() => ({})),
  version: nonEnumerable(version),
  build: nonEnumerable(core.build ?? build),
  errors: nonEnumerable(errors),
  permissions: nonEnumerable(permissions.permissions),
  Permissions: nonEnumerable(permissions.Permissions),
  PermissionStatus: nonEnumerable(permissions.PermissionStatus),
  addSignalListener: nonEnumerable(signals.addSignalListener),
  removeSignalListener: nonEnumerable(signals.removeSignalListener),
  env: nonEnumerable(os.env),
  exit: nonEnumerable(os.exit),
  execPath: nonEnumerable(os.execPath),
  loadavg: nonEnumerable(os.loadavg),
  osRelease: nonEnumerable(os.osRelease),
  osUptime: nonEnumerable(os.osUptime),
  hostname: nonEnumerable(os.hostname),
  systemMemoryInfo: nonEnumerable(os.systemMemoryInfo),
  networkInterfaces: nonEnumerable(os.networkInterfaces),
  gid: nonEnumerable(os.gid),
  uid: nonEnumerable(os.uid),
  core: readOnly(core),
});

// Looked up at each call: code may replace the namespace's ops.
setNoColorFns(
  () => globalThis.Kelp.core.ops.op_bootstrap_no_color(),
  () => globalThis.Kelp.core.ops.op_bootstrap_no_color(),
);

// Page code starts module workers through the global Worker.
if (globalThis.Worker === undefined) applyToGlobal({ Worker: nonEnumerable(Worker) });

// Component code and libraries expect these web globals; no area module
// installs them, so they go in where the global is still empty.
if (globalThis.queueMicrotask === undefined) {
  applyToGlobal({ queueMicrotask: { value: queueMicrotask, writable: true, enumerable: true, configurable: true } });
}
if (globalThis.navigator === undefined) applyToGlobal({ navigator: getterOnly(() => navigator) });
if (globalThis.self === undefined) applyToGlobal({ self: getterOnly(() => globalThis) });
