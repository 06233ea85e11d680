/*
 * Holds the JavaScript source of the built-in modules and hands it out as strings. The fs,
 * process, path and react texts are fixed, while the stubs carry a `$NAME` placeholder that
 * `with_name` replaces by a JavaScript string literal, so a name lands in the code as data. The
 * fs, process and path modules reach the host through `globalThis.Kelp`; the loader, fallback and
 * component stubs record themselves in the shared registry `globalThis.__rsc_modules`. Nothing is
 * run or cached here: each call builds a new string.
 */
#include "runtime/module_loader/builtin_sources.h"

#include "util/js_literal.h"

namespace kelp::runtime::builtin_sources {
namespace {

// Replaces every "$NAME" in `text` by the literal of `name`.
std::string with_name(std::string_view text, std::string_view name) {
  const std::string literal = js_string_literal(name);
  std::string out;
  std::size_t start = 0;
  // The 5 is the length of `$NAME`, so the search resumes behind the placeholder and inserted text
  // is not scanned again, even if the name itself contains `$NAME`. In `a$NAME;b` the match is at
  // 1: `a` and the literal are appended, `start` becomes 6 and `;b` is left for the tail.
  for (std::size_t at; (at = text.find("$NAME", start)) != std::string_view::npos; start = at + 5) {
    out.append(text.substr(start, at - start));
    out += literal;
  }
  out.append(text.substr(start));
  return out;
}

// `member` fetches the host function at call time and calls it with the host as `this`; a missing
// one raises ENOTSUP. `fsError` gives failures Node's shape, taking the code from the cause's own
// `code` string, then from its `name`, else EIO: a NotFound while reading `/a` becomes `ENOENT: no
// such file or directory, open '/a'`. The `syscall` test in the catch blocks lets errors already
// shaped this way through unwrapped. `existsSync` answers false for any failure. Apart from
// `readFile`, the async functions do their work synchronously and report through the promise.
constexpr std::string_view kFs = R"JS(
// ESM-compatible bridge for node:fs
const ns = () => globalThis.Kelp;
const codes = {
  NotFound: "ENOENT", PermissionDenied: "EACCES", IsADirectory: "EISDIR", NotADirectory: "ENOTDIR",
  AlreadyExists: "EEXIST", InvalidData: "EINVAL", FilesystemLoop: "ELOOP", NotSupported: "ENOTSUP", Busy: "EBUSY",
};
const descriptions = {
  ENOENT: "no such file or directory", EACCES: "permission denied", EISDIR: "illegal operation on a directory",
  ENOTDIR: "not a directory", EEXIST: "file already exists", EINVAL: "invalid argument",
  ELOOP: "too many symbolic links encountered", ENOTSUP: "operation not supported", EBUSY: "resource busy or locked",
  EIO: "i/o error",
};
function fsError(cause, syscall, path) {
  const code = typeof cause?.code === "string" ? cause.code : codes[cause?.name] ?? "EIO";
  const error = new Error(`${code}: ${descriptions[code] ?? cause?.message ?? "error"}, ${syscall} '${path}'`);
  Object.assign(error, { code, syscall, path, cause });
  return error;
}
function member(name, syscall, path) {
  const host = ns();
  const fn = host?.[name];
  if (typeof fn !== "function") throw fsError({ code: "ENOTSUP" }, syscall, path);
  return (...args) => fn.apply(host, args);
}
function encodingOf(options) {
  const encoding = typeof options === "string" ? options : options?.encoding;
  return encoding == null ? null : String(encoding).toLowerCase();
}
const isText = (encoding) => encoding === "utf8" || encoding === "utf-8";
function bytesOf(data) {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  return null;
}
export function readFileSync(path, options) {
  const text = isText(encodingOf(options));
  try {
    return member(text ? "readTextFileSync" : "readFileSync", "open", path)(path);
  } catch (e) {
    throw e?.syscall ? e : fsError(e, "open", path);
  }
}
export async function readFile(path, options) {
  const text = isText(encodingOf(options));
  try {
    return await member(text ? "readTextFile" : "readFile", "open", path)(path);
  } catch (e) {
    throw e?.syscall ? e : fsError(e, "open", path);
  }
}
export function existsSync(path) {
  try {
    member("statSync", "stat", path)(path);
    return true;
  } catch {
    return false;
  }
}
export function readdirSync(path) {
  try {
    return Array.from(member("readDirSync", "scandir", path)(path), (entry) => entry.name);
  } catch (e) {
    throw e?.syscall ? e : fsError(e, "scandir", path);
  }
}
export function writeFileSync(path, data, options) {
  try {
    const bytes = bytesOf(data);
    if (bytes) member("writeFileSync", "open", path)(path, bytes);
    else member("writeTextFileSync", "open", path)(path, String(data));
  } catch (e) {
    throw e?.syscall ? e : fsError(e, "open", path);
  }
}
export async function writeFile(path, data, options) {
  writeFileSync(path, data, options);
}
export async function exists(path) {
  return existsSync(path);
}
export function mkdirSync(path, options) {
  try {
    member("mkdirSync", "mkdir", path)(path, { recursive: !!options?.recursive, mode: options?.mode });
  } catch (e) {
    throw e?.syscall ? e : fsError(e, "mkdir", path);
  }
}
export async function mkdir(path, options) {
  mkdirSync(path, options);
}
export async function readdir(path) {
  return readdirSync(path);
}
export const __esModule = true;
export default {
  readFileSync, readFile, existsSync, readdirSync, writeFileSync, writeFile, exists, mkdirSync, mkdir, readdir,
};
)JS";

// `env` asks `globalThis.process.env` first and then the host, but only for string names, so
// symbol lookups do not reach `Kelp.env.get`. Its descriptors say `configurable: true` because the
// proxy's target is empty, and a proxy may not report a non-configurable property that its target
// lacks. `platform` is worked out once, on evaluation: `windows` becomes `win32`, `darwin` stays
// and the rest count as `linux`. `nextTick` compares the global function with itself so that it
// does not recurse forever when the global process uses this very export.
constexpr std::string_view kProcess = R"JS(
// ESM-compatible bridge for node:process
const ns = () => globalThis.Kelp;
export function cwd() {
  try {
    return typeof ns()?.cwd === "function" ? ns().cwd() : "/";
  } catch {
    return "/";
  }
}
const processEnv = () => {
  const env = globalThis.process?.env;
  return env !== null && typeof env === "object" ? env : undefined;
};
const hostEnv = (name) => (typeof ns()?.env?.get === "function" ? ns().env.get(name) : undefined);
export const env = new Proxy({}, {
  get(_, name) {
    try {
      const own = processEnv();
      if (own && name in own) return own[name];
      return typeof name === "string" ? hostEnv(name) : undefined;
    } catch {
      return undefined;
    }
  },
  has(_, name) {
    try {
      const own = processEnv();
      if (own && name in own) return true;
      return typeof name === "string" && hostEnv(name) !== undefined;
    } catch {
      return false;
    }
  },
  ownKeys() {
    const own = processEnv();
    return own ? Object.keys(own) : [];
  },
  getOwnPropertyDescriptor(_, name) {
    const own = processEnv();
    if (own && name in own) return { enumerable: true, configurable: true, value: own[name] };
    return undefined;
  },
});
export const argv = ["node"];
export const platform = (() => {
  try {
    const os = ns()?.build?.os;
    return os === "darwin" ? "darwin" : os === "windows" ? "win32" : "linux";
  } catch {
    return "linux";
  }
})();
// The platform's process runs ticks before promise callbacks, as Node does.
export function nextTick(fn, ...args) {
  const platform = globalThis.process;
  if (typeof platform?.nextTick === "function" && platform.nextTick !== nextTick) return platform.nextTick(fn, ...args);
  setTimeout(() => fn(...args), 0);
}
export function exit(code = 0) {
  if (typeof ns()?.exit === "function") ns().exit(code);
}
export const __esModule = true;
export default { cwd, env, argv, platform, nextTick, exit };
)JS";

// `segments` drops empty and `.` parts and lets `..` remove the part before it, keeping leading
// `..` only in relative paths. `resolve` joins from the right until it meets an absolute part,
// with index -1 standing for the working directory: `/a`, `b`, `../c` grows to `/a/b/../c` and
// comes out as `/a/c`. `join` keeps a trailing slash, `resolve` does not. `basename` and `dirname`
// skip trailing slashes first, so `/a/b.js/` with `.js` gives `b`. `extname` ignores a dot at the
// start, so `.bashrc` has no extension.
constexpr std::string_view kPath = R"JS(
// ESM-compatible stub for node:path
function check(path) {
  if (typeof path !== "string") throw new TypeError(`The "path" argument must be of type string`);
  return path;
}
// The segments of `path` with "." and ".." applied; ".." above the root of an
// absolute path is dropped.
function segments(path, absolute) {
  const out = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === ".." && out.length > 0 && out[out.length - 1] !== "..") out.pop();
    else if (part !== ".." || !absolute) out.push(part);
  }
  return out.join("/");
}
function normalize(path) {
  check(path);
  if (path === "") return ".";
  const absolute = path.startsWith("/");
  let body = segments(path, absolute);
  if (!body && !absolute) body = ".";
  if (body && path.endsWith("/")) body += "/";
  return (absolute ? "/" : "") + body;
}
export function join(...parts) {
  const joined = parts.map(check).filter((part) => part !== "").join("/");
  return joined === "" ? "." : normalize(joined);
}
export function resolve(...parts) {
  let path = "";
  let absolute = false;
  for (let i = parts.length - 1; i >= -1 && !absolute; i--) {
    const part = i >= 0 ? check(parts[i]) : cwd();
    if (part === "") continue;
    path = path === "" ? part : `${part}/${path}`;
    absolute = part.startsWith("/");
  }
  const body = segments(path, absolute);
  return absolute ? `/${body}` : body || ".";
}
function cwd() {
  try {
    const dir = globalThis.Kelp?.cwd?.();
    return typeof dir === "string" ? dir : "/";
  } catch {
    return "/";
  }
}
export function isAbsolute(path) {
  return check(path).startsWith("/");
}
export function dirname(path) {
  check(path);
  let end = path.length;
  while (end > 1 && path[end - 1] === "/") end--;
  const slash = path.lastIndexOf("/", end - 1);
  if (slash === -1) return ".";
  if (slash === 0) return "/";
  let cut = slash;
  while (cut > 1 && path[cut - 1] === "/") cut--;
  return path.slice(0, cut);
}
export function basename(path, ext) {
  check(path);
  let end = path.length;
  while (end > 1 && path[end - 1] === "/") end--;
  const base = end === 1 && path[0] === "/" ? "" : path.slice(path.lastIndexOf("/", end - 1) + 1, end);
  return typeof ext === "string" && ext !== base && base.endsWith(ext) ? base.slice(0, base.length - ext.length) : base;
}
export function extname(path) {
  const base = basename(path);
  const dot = base.lastIndexOf(".");
  return dot <= 0 ? "" : base.slice(dot);
}
export const __esModule = true;
export default { join, dirname, basename, extname, resolve, isAbsolute };
)JS";

// Only the default export and `__esModule` exist, so importing another name from such a module
// fails when it is linked.
constexpr std::string_view kNodeStub = R"JS(
// ESM-compatible stub for node:$NAME
export default { name: $NAME, isStub: true };
export const __esModule = true;
)JS";

// `shim` is read once, on evaluation, so the global React has to be installed before this module
// runs; otherwise the local versions are used for good. `createElement` goes to the shim when
// there is one, but `jsx` builds its element here, marked with the registered symbol
// `react.element`. The hooks keep no state: `useState` pairs its initial value with a setter that
// does nothing, and `useMemo` computes on each call. `use` throws a thenable, which is how React
// code signals that it is waiting. Without a shim, names such as `cache` are exported as
// undefined, so imports of them still link.
constexpr std::string_view kReact = R"JS(
// React stub for modules that import react; elements match the global React shim
const shim = globalThis.React && typeof globalThis.React.createElement === "function" ? globalThis.React : null;
const noop = () => {};
export const Fragment = shim?.Fragment ?? Symbol.for("react.fragment");
export const Suspense = shim?.Suspense ?? function Suspense(props) {
  return props?.children ?? null;
};
export const createElement = shim
  ? (...args) => shim.createElement(...args)
  : (type, props, ...children) => ({ type, props: props || {}, children: children.flat() });
const ELEMENT = Symbol.for("react.element");
function element(type, props, key) {
  return { $$typeof: ELEMENT, type, key: key == null ? null : String(key), ref: null, props };
}
export function jsx(type, props, key) {
  return element(type, props, key);
}
export const jsxs = jsx;
export const jsxDEV = jsx;
export function StrictMode({ children }) {
  return children;
}
export function useState(initial) {
  return [initial, noop];
}
export function useEffect() {}
export function useContext() {
  return null;
}
export function use(value) {
  if (value && typeof value.then === "function") throw value;
  return value;
}
export function createContext(defaultValue) {
  return {
    Provider: ({ children }) => children,
    Consumer: ({ children }) => children(defaultValue),
    _currentValue: defaultValue,
  };
}
export const memo = (component) => component;
export const forwardRef = (render) => render;
export const lazy = (factory) => factory;
export const useCallback = (fn) => fn;
export const useMemo = (fn) => fn();
export const useRef = (initial) => ({ current: initial });
export const createRef = () => ({ current: null });
export const useTransition = () => [false, (fn) => fn()];
export const useDeferredValue = (value) => value;
export const useId = () => Math.random().toString(36);
export const startTransition = (fn) => fn();
export const flushSync = (fn) => fn();
export const unstable_act = (fn) => fn();
// The rest of the server API is the global shim's, so elements and caches are one.
export const cache = shim?.cache;
export const Children = shim?.Children;
export const cloneElement = shim?.cloneElement;
export const isValidElement = shim?.isValidElement;
export const Profiler = shim?.Profiler;
export const version = shim?.version;
export default {
  createElement, Fragment, Suspense, useState, useEffect, useContext, use, createContext, memo, forwardRef, useRef,
  useCallback, useMemo, createRef, lazy, StrictMode, useTransition, useDeferredValue, useId, startTransition,
  flushSync, unstable_act, jsx, jsxs, jsxDEV, cache, Children, cloneElement, isValidElement, Profiler, version,
};
)JS";

// The named exports let code that imports these common names link against the stub. They do
// little: effects are not run and `render` returns undefined. `Fragment` is a fresh symbol, not
// equal to the one in the react stub.
constexpr std::string_view kPackage = R"JS(
// Generic fallback stub for node module: $NAME

export default { name: $NAME, isStub: true };
export function useState(initialState) {
  return [initialState, () => {}];
}
export function useEffect(fn, deps) {}
export function createElement(type, props, ...children) {
  return { type, props, children };
}
export function render() {}
export const Fragment = Symbol("fragment");
)JS";

// Evaluation registers at once: an empty object goes to `registerModule` if that function exists,
// and then the entry in `__rsc_modules` is overwritten with a marker that awaits registration. The
// order matters, since the marker is what stays under the name even if `registerModule` wrote
// there. The registries are created only when undefined, which keeps other modules' entries.
constexpr std::string_view kLoader = R"JS(
// Auto-generated loader stub for $NAME
if (typeof globalThis.registerModule === "function") globalThis.registerModule({}, $NAME);
if (globalThis.__rsc_functions === undefined) globalThis.__rsc_functions = {};
if (globalThis.__rsc_modules === undefined) globalThis.__rsc_modules = {};
globalThis.__rsc_modules[$NAME] = { __isLoaderStub: true, __awaitingRegistration: true };
export default { __isLoaderStub: true, __componentId: $NAME, __timestamp: Date.now() };
)JS";

// Unlike the loader stub, this one does not call `registerModule` and leaves `__rsc_functions`
// alone. It replaces whatever entry the name had; entry and default export are two objects, each
// with its own timestamp.
constexpr std::string_view kFallback = R"JS(
// Dynamic fallback module for: $NAME
if (globalThis.__rsc_modules === undefined) globalThis.__rsc_modules = {};
globalThis.__rsc_modules[$NAME] = { __isFallback: true, __timestamp: Date.now() };
export default { __isFallback: true, __module: $NAME, __timestamp: Date.now() };
)JS";

// Evaluating this module changes no global; that waits until `__kelp_register` is called. The
// default export, the object given to `registerModule` and the entry in `__rsc_modules` are one
// object, so registering again stores the same one.
constexpr std::string_view kComponent = R"JS(
// Auto-generated stub for component: $NAME
const moduleExports = { __isStub: true, __componentName: $NAME, __awaitingRegistration: true };
export default moduleExports;
export function __kelp_register() {
  if (typeof globalThis.registerModule === "function") globalThis.registerModule(moduleExports, $NAME);
  if (globalThis.__rsc_functions === undefined) globalThis.__rsc_functions = {};
  if (globalThis.__rsc_modules === undefined) globalThis.__rsc_modules = {};
  globalThis.__rsc_modules[$NAME] = moduleExports;
}
)JS";

}  // namespace

std::string fs_bridge() { return std::string(kFs); }
std::string process_bridge() { return std::string(kProcess); }
std::string path_module() { return std::string(kPath); }
std::string node_builtin_stub(std::string_view name) { return with_name(kNodeStub, name); }
std::string react_stub() { return std::string(kReact); }
std::string package_stub(std::string_view package_path) { return with_name(kPackage, package_path); }
std::string loader_stub(std::string_view component_id) { return with_name(kLoader, component_id); }
std::string fallback_module(std::string_view module_name) { return with_name(kFallback, module_name); }
std::string component_stub(std::string_view component_name) { return with_name(kComponent, component_name); }

}  // namespace kelp::runtime::builtin_sources
