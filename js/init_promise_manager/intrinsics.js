// Built-ins as they were before any page code ran, for the renderer's own
// scripts and modules: a page that replaces JSON.stringify, Object.keys or
// Promise.prototype.then changes what its own code sees, never a later
// render. Frozen, and neither writable nor configurable on the global.
const uncurry = Function.prototype.call.bind(Function.prototype.bind, Function.prototype.call);
const PromiseCtor = Promise;
const then = uncurry(Promise.prototype.then);
const promiseResolve = Promise.resolve.bind(Promise);
const freeze = Object.freeze;

// Promise.race and Promise.all look up `then` on every member; these use the
// captured one.
const race = (list) =>
  new PromiseCtor((resolve, reject) => {
    for (let i = 0; i < list.length; i++) then(promiseResolve(list[i]), resolve, reject);
  });
const all = (list) =>
  new PromiseCtor((resolve, reject) => {
    const values = new Array(list.length);
    let left = list.length;
    if (left === 0) resolve(values);
    for (let i = 0; i < list.length; i++)
      then(promiseResolve(list[i]), (value) => {
        values[i] = value;
        if (--left === 0) resolve(values);
      }, reject);
  });

const intrinsics = freeze({
  stringify: JSON.stringify,
  parse: JSON.parse,
  keys: Object.keys,
  values: Object.values,
  assign: Object.assign,
  hasOwn: Object.hasOwn,
  getPrototypeOf: Object.getPrototypeOf,
  isExtensible: Object.isExtensible,
  objectPrototype: Object.prototype,
  isArray: Array.isArray,
  push: uncurry(Array.prototype.push),
  splice: uncurry(Array.prototype.splice),
  filter: uncurry(Array.prototype.filter),
  slice: uncurry(Array.prototype.slice),
  symbolFor: Symbol.for,
  then,
  resolve: promiseResolve,
  race,
  all,
});

Object.defineProperty(globalThis, "__kelp_intrinsics", {
  value: intrinsics,
  writable: false,
  enumerable: false,
  configurable: false,
});
