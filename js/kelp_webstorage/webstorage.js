// Web Storage over native ops: local storage persists in an SQLite file,
// session storage lives in memory for the runtime instance.
const ops = () => globalThis.Kelp.core.ops;

const kCreate = Symbol("create");
const kPersistent = Symbol("persistent");

export class Storage {
  constructor(key = undefined, persistent = false) {
    if (key !== kCreate) throw new TypeError("Illegal constructor");
    this[kPersistent] = persistent;
  }

  get length() {
    return ops().op_webstorage_length(this[kPersistent]);
  }

  key(index) {
    if (arguments.length === 0) throw new TypeError("Storage.key requires 1 argument");
    return ops().op_webstorage_key(this[kPersistent], Math.trunc(Number(index)) >>> 0);
  }

  getItem(key) {
    if (arguments.length === 0) throw new TypeError("Storage.getItem requires 1 argument");
    return ops().op_webstorage_get(this[kPersistent], String(key));
  }

  setItem(key, value) {
    if (arguments.length < 2) throw new TypeError("Storage.setItem requires 2 arguments");
    ops().op_webstorage_set(this[kPersistent], String(key), String(value));
  }

  removeItem(key) {
    if (arguments.length === 0) throw new TypeError("Storage.removeItem requires 1 argument");
    ops().op_webstorage_remove(this[kPersistent], String(key));
  }

  clear() {
    ops().op_webstorage_clear(this[kPersistent]);
  }

  get [Symbol.toStringTag]() {
    return "Storage";
  }
}

// Named properties read, write and delete items; names of the interface
// (getItem, length, ...) keep their meaning when read.
function storageProxy(storage) {
  const persistent = storage[kPersistent];
  const isItem = (prop) => typeof prop === "string" && ops().op_webstorage_get(persistent, prop) !== null;
  return new Proxy(storage, {
    get(target, prop, receiver) {
      if (typeof prop === "symbol" || prop in target) return Reflect.get(target, prop, receiver);
      return ops().op_webstorage_get(persistent, prop) ?? undefined;
    },
    set(target, prop, value, receiver) {
      if (typeof prop === "symbol") return Reflect.set(target, prop, value, receiver);
      ops().op_webstorage_set(persistent, prop, String(value));
      return true;
    },
    defineProperty(target, prop, descriptor) {
      if (typeof prop === "symbol") return Reflect.defineProperty(target, prop, descriptor);
      if (!("value" in descriptor)) return false;
      ops().op_webstorage_set(persistent, prop, String(descriptor.value));
      return true;
    },
    deleteProperty(target, prop) {
      if (typeof prop === "symbol") return Reflect.deleteProperty(target, prop);
      ops().op_webstorage_remove(persistent, prop);
      return true;
    },
    has(target, prop) {
      return prop in target || isItem(prop);
    },
    ownKeys(target) {
      return ops().op_webstorage_keys(persistent);
    },
    getOwnPropertyDescriptor(target, prop) {
      if (typeof prop === "symbol") return Reflect.getOwnPropertyDescriptor(target, prop);
      const value = ops().op_webstorage_get(persistent, prop);
      if (value === null) return undefined;
      return { value, writable: true, enumerable: true, configurable: true };
    },
  });
}

let session = null;
let local = null;
// This module's storage objects, each with the object behind it.
const targets = new WeakMap();

// Whether reading `prop` of `value` only looks up a stored item: `value` is
// one of this module's storage objects and `prop` is no member of the
// interface. Such a read answers a string or undefined, so a caller that
// wants a function can skip it (and its query).
export function readsOnlyStoredItem(value, prop) {
  const target = targets.get(value);
  return target !== undefined && !(prop in target);
}

function created(storage) {
  const proxy = storageProxy(storage);
  targets.set(proxy, storage);
  return proxy;
}

export function sessionStorage() {
  if (session === null) {
    ops().op_webstorage_open(false);
    session = created(new Storage(kCreate, false));
  }
  return session;
}

export function localStorage() {
  if (local === null) {
    ops().op_webstorage_open(true);
    local = created(new Storage(kCreate, true));
  }
  return local;
}
