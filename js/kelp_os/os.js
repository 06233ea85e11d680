// Environment, exit code and facts about the system.
const ops = globalThis.Kelp.core.ops;

export function getExitCode() {
  return ops.op_os_get_exit_code();
}

export function setExitCode(value) {
  if (typeof value !== "number" || !Number.isInteger(value)) {
    throw new TypeError(`Exit code must be an integer, got ${typeof value === "number" ? value : typeof value}`);
  }
  ops.op_os_set_exit_code(value);
}

export function exit(code = undefined) {
  if (code !== undefined) setExitCode(code);
  ops.op_os_exit(code);
}

export const env = {
  get(key) {
    return ops.op_os_env_get(key);
  },
  set(key, value) {
    ops.op_os_env_set(key, value);
  },
  has(key) {
    return ops.op_os_env_get(key) !== undefined;
  },
  delete(key) {
    ops.op_os_env_delete(key);
  },
  toObject() {
    return ops.op_os_env_to_object();
  },
};

export function execPath() {
  return ops.op_os_exec_path();
}

export function loadavg() {
  return ops.op_os_loadavg();
}

export function osRelease() {
  return ops.op_os_release();
}

export function osUptime() {
  return ops.op_os_uptime();
}

export function hostname() {
  return ops.op_os_hostname();
}

export function systemMemoryInfo() {
  return ops.op_os_system_memory_info();
}

export function networkInterfaces() {
  return ops.op_os_network_interfaces();
}

export function uid() {
  return ops.op_os_uid();
}

export function gid() {
  return ops.op_os_gid();
}
