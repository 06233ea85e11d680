// Argument checks and conversions for the web interfaces, in the manner of
// their IDL: argument counts, primitive conversions, enums and brands.

export function makeException(ErrorType, message, prefix, context) {
  const where = [prefix, context].filter(Boolean).join(": ");
  return new ErrorType(where ? `${where}: ${message}` : message);
}

export function requiredArguments(length, required, prefix) {
  if (length < required) {
    const noun = required === 1 ? "argument" : "arguments";
    throw new TypeError(`${prefix ? prefix + ": " : ""}${required} ${noun} required, but only ${length} present`);
  }
}

export function illegalConstructor() {
  throw new TypeError("Illegal constructor");
}

export const brand = Symbol("[[webidl.brand]]");

export function createBranded(Type) {
  const object = Object.create(Type.prototype);
  object[brand] = brand;
  return object;
}

export function assertBranded(self, prototype) {
  if (self === null || typeof self !== "object" || self[brand] !== brand || !prototype.isPrototypeOf(self)) {
    throw new TypeError("Illegal invocation");
  }
}

function integer(bits, unsigned) {
  const low = unsigned ? 0 : -(2 ** (bits - 1));
  const high = unsigned ? 2 ** bits - 1 : 2 ** (bits - 1) - 1;
  return (value, prefix, context, opts = {}) => {
    let x = Number(value);
    if (opts.enforceRange) {
      if (!Number.isFinite(x)) throw makeException(TypeError, "is not a finite number", prefix, context);
      x = Math.trunc(x);
      if (x < low || x > high) {
        throw makeException(TypeError, `is outside the accepted range of ${low} to ${high}`, prefix, context);
      }
      return x;
    }
    if (opts.clamp) return Number.isNaN(x) ? 0 : Math.round(Math.min(Math.max(x, low), high));
    if (!Number.isFinite(x) || x === 0) return 0;
    x = Math.trunc(x) % 2 ** bits;
    if (x < 0) x += 2 ** bits;
    return !unsigned && x > high ? x - 2 ** bits : x;
  };
}

export const converters = {
  any: (value) => value,
  boolean: (value) => Boolean(value),
  byte: integer(8, false),
  octet: integer(8, true),
  short: integer(16, false),
  "unsigned short": integer(16, true),
  long: integer(32, false),
  "unsigned long": integer(32, true),
  double(value, prefix, context) {
    const x = Number(value);
    if (!Number.isFinite(x)) throw makeException(TypeError, "is not a finite floating-point value", prefix, context);
    return x;
  },
  "unrestricted double": (value) => Number(value),
  DOMString(value, prefix, context) {
    if (typeof value === "symbol") throw makeException(TypeError, "is a symbol", prefix, context);
    return String(value);
  },
  USVString(value, prefix, context) {
    // Lone surrogates become U+FFFD; valid pairs match as one code point.
    return converters.DOMString(value, prefix, context).replace(/\p{Cs}/gu, "\uFFFD");
  },
  object(value, prefix, context) {
    if (value === null || (typeof value !== "object" && typeof value !== "function")) {
      throw makeException(TypeError, "is not an object", prefix, context);
    }
    return value;
  },
  BufferSource(value, prefix, context) {
    if (ArrayBuffer.isView(value) || value instanceof ArrayBuffer) return value;
    throw makeException(TypeError, "is not an ArrayBuffer or a view on one", prefix, context);
  },
};

export function createEnumConverter(name, values) {
  const allowed = new Set(values);
  return (value, prefix, context) => {
    const s = converters.DOMString(value, prefix, context);
    if (!allowed.has(s)) throw makeException(TypeError, `'${s}' is not a valid value of enum ${name}`, prefix, context);
    return s;
  };
}

export function createNullableConverter(converter) {
  return (value, prefix, context, opts) => (value === null || value === undefined ? null : converter(value, prefix, context, opts));
}

export function createSequenceConverter(converter) {
  return (value, prefix, context, opts) => {
    if (value === null || typeof value !== "object" || typeof value[Symbol.iterator] !== "function") {
      throw makeException(TypeError, "can not be converted to a sequence", prefix, context);
    }
    const out = [];
    let i = 0;
    for (const item of value) out.push(converter(item, prefix, `${context ?? "sequence"}, index ${i++}`, opts));
    return out;
  };
}
