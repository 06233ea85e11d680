// Web Crypto: random values, UUIDs, digests, HMAC and AES-GCM. Other
// algorithms reject with a NotSupportedError.
const ops = () => globalThis.Kelp.core.ops;
const kCreate = Symbol("create");
const kKeyData = Symbol("keyData");

const digests = new Map([
  ["sha-1", "SHA-1"],
  ["sha-256", "SHA-256"],
  ["sha-384", "SHA-384"],
  ["sha-512", "SHA-512"],
]);

function bytesOf(data) {
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength).slice();
  if (data instanceof ArrayBuffer) return new Uint8Array(data).slice();
  throw new TypeError("Expected a BufferSource");
}

function algorithmName(algorithm) {
  const name = typeof algorithm === "string" ? algorithm : algorithm?.name;
  if (typeof name !== "string") throw new TypeError("Algorithm name is missing");
  return name;
}

function notSupported(name) {
  return new DOMException(`Unrecognized or unsupported algorithm: ${name}`, "NotSupportedError");
}

function hashName(hash) {
  const name = digests.get(algorithmName(hash).toLowerCase());
  if (name === undefined) throw notSupported(algorithmName(hash));
  return name;
}

const usagesFor = {
  HMAC: ["sign", "verify"],
  "AES-GCM": ["encrypt", "decrypt", "wrapKey", "unwrapKey"],
};

export class CryptoKey {
  #type;
  #extractable;
  #algorithm;
  #usages;

  constructor(key = undefined, type, extractable, algorithm, usages, keyData) {
    if (key !== kCreate) throw new TypeError("Illegal constructor");
    this.#type = type;
    this.#extractable = extractable;
    this.#algorithm = Object.freeze(algorithm);
    this.#usages = Object.freeze([...usages]);
    this[kKeyData] = keyData;
  }

  get type() {
    return this.#type;
  }
  get extractable() {
    return this.#extractable;
  }
  get algorithm() {
    return this.#algorithm;
  }
  get usages() {
    return this.#usages;
  }
  get [Symbol.toStringTag]() {
    return "CryptoKey";
  }
}

function checkUsages(name, usages) {
  const allowed = usagesFor[name];
  for (const u of usages) {
    if (!allowed.includes(u)) throw new DOMException(`Invalid key usage '${u}' for ${name}`, "SyntaxError");
  }
}

function makeKey(name, raw, extractable, usages, extra) {
  checkUsages(name, usages);
  if (usages.length === 0) throw new DOMException("Key usages must not be empty", "SyntaxError");
  const algorithm = name === "HMAC"
    ? { name, hash: { name: extra.hash }, length: raw.length * 8 }
    : { name, length: raw.length * 8 };
  return new CryptoKey(kCreate, "secret", !!extractable, algorithm, usages, raw);
}

function requireKey(key, name, usage) {
  if (!(key instanceof CryptoKey)) throw new TypeError("Expected a CryptoKey");
  if (key.algorithm.name !== name) throw new DOMException("Key algorithm mismatch", "InvalidAccessError");
  if (!key.usages.includes(usage)) throw new DOMException(`Key does not allow '${usage}'`, "InvalidAccessError");
  return key[kKeyData];
}

function aesParams(algorithm) {
  const iv = bytesOf(algorithm.iv);
  const additionalData = algorithm.additionalData === undefined ? new Uint8Array(0) : bytesOf(algorithm.additionalData);
  const tagLength = algorithm.tagLength ?? 128;
  if (![32, 64, 96, 104, 112, 120, 128].includes(tagLength)) {
    throw new DOMException("Invalid tag length", "OperationError");
  }
  return { iv, additionalData, tagLength };
}

export class SubtleCrypto {
  constructor(key = undefined) {
    if (key !== kCreate) throw new TypeError("Illegal constructor");
  }

  async digest(algorithm, data) {
    const name = hashName(algorithm);
    return ops().op_crypto_digest(name, bytesOf(data)).buffer;
  }

  async importKey(format, keyData, algorithm, extractable, keyUsages) {
    const name = algorithmName(algorithm).toUpperCase();
    if (name !== "HMAC" && name !== "AES-GCM") throw notSupported(algorithmName(algorithm));
    let raw;
    if (format === "raw") {
      raw = bytesOf(keyData);
    } else if (format === "jwk") {
      if (typeof keyData?.k !== "string") throw new DOMException("Invalid JWK", "DataError");
      raw = Uint8Array.from(atob(keyData.k.replace(/-/g, "+").replace(/_/g, "/")), (c) => c.charCodeAt(0));
    } else {
      throw notSupported(`${name} key format ${format}`);
    }
    if (name === "AES-GCM" && ![16, 24, 32].includes(raw.length)) {
      throw new DOMException("AES key must be 128, 192 or 256 bits", "DataError");
    }
    if (name === "HMAC" && raw.length === 0) throw new DOMException("HMAC key must not be empty", "DataError");
    return makeKey(name, raw, extractable, [...keyUsages], { hash: name === "HMAC" ? hashName(algorithm.hash) : null });
  }

  async exportKey(format, key) {
    if (!(key instanceof CryptoKey)) throw new TypeError("Expected a CryptoKey");
    if (!key.extractable) throw new DOMException("Key is not extractable", "InvalidAccessError");
    const raw = key[kKeyData];
    if (format === "raw") return raw.slice().buffer;
    if (format === "jwk") {
      const k = btoa(String.fromCharCode(...raw)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
      return { kty: "oct", k, ext: key.extractable, key_ops: [...key.usages] };
    }
    throw notSupported(`key format ${format}`);
  }

  async generateKey(algorithm, extractable, keyUsages) {
    const name = algorithmName(algorithm).toUpperCase();
    if (name === "AES-GCM") {
      const length = algorithm.length;
      if (![128, 192, 256].includes(length)) throw new DOMException("Invalid AES key length", "OperationError");
      return makeKey(name, crypto.getRandomValues(new Uint8Array(length / 8)), extractable, [...keyUsages], {});
    }
    if (name === "HMAC") {
      const hash = hashName(algorithm.hash);
      const blockBits = hash === "SHA-384" || hash === "SHA-512" ? 1024 : 512;
      const length = algorithm.length ?? blockBits;
      return makeKey(name, crypto.getRandomValues(new Uint8Array(Math.ceil(length / 8))), extractable,
        [...keyUsages], { hash });
    }
    throw notSupported(algorithmName(algorithm));
  }

  async sign(algorithm, key, data) {
    const name = algorithmName(algorithm).toUpperCase();
    if (name !== "HMAC") throw notSupported(algorithmName(algorithm));
    const raw = requireKey(key, "HMAC", "sign");
    return ops().op_crypto_hmac(key.algorithm.hash.name, raw, bytesOf(data)).buffer;
  }

  async verify(algorithm, key, signature, data) {
    const name = algorithmName(algorithm).toUpperCase();
    if (name !== "HMAC") throw notSupported(algorithmName(algorithm));
    const raw = requireKey(key, "HMAC", "verify");
    const expected = ops().op_crypto_hmac(key.algorithm.hash.name, raw, bytesOf(data));
    return ops().op_crypto_equal(expected, bytesOf(signature));
  }

  async encrypt(algorithm, key, data) {
    const name = algorithmName(algorithm).toUpperCase();
    if (name !== "AES-GCM") throw notSupported(algorithmName(algorithm));
    const raw = requireKey(key, "AES-GCM", "encrypt");
    const { iv, additionalData, tagLength } = aesParams(algorithm);
    return ops().op_crypto_aes_gcm(true, raw, iv, bytesOf(data), additionalData, tagLength / 8).buffer;
  }

  async decrypt(algorithm, key, data) {
    const name = algorithmName(algorithm).toUpperCase();
    if (name !== "AES-GCM") throw notSupported(algorithmName(algorithm));
    const raw = requireKey(key, "AES-GCM", "decrypt");
    const { iv, additionalData, tagLength } = aesParams(algorithm);
    return ops().op_crypto_aes_gcm(false, raw, iv, bytesOf(data), additionalData, tagLength / 8).buffer;
  }

  async deriveBits(algorithm) {
    throw notSupported(algorithmName(algorithm));
  }

  async deriveKey(algorithm) {
    throw notSupported(algorithmName(algorithm));
  }

  async wrapKey(_format, _key, _wrappingKey, wrapAlgorithm) {
    throw notSupported(algorithmName(wrapAlgorithm));
  }

  async unwrapKey(_format, _wrappedKey, _unwrappingKey, unwrapAlgorithm) {
    throw notSupported(algorithmName(unwrapAlgorithm));
  }

  get [Symbol.toStringTag]() {
    return "SubtleCrypto";
  }
}

const subtle = new SubtleCrypto(kCreate);
const integerArrays = [Int8Array, Uint8Array, Uint8ClampedArray, Int16Array, Uint16Array, Int32Array, Uint32Array,
  BigInt64Array, BigUint64Array];

export class Crypto {
  constructor(key = undefined) {
    if (key !== kCreate) throw new TypeError("Illegal constructor");
  }

  get subtle() {
    return subtle;
  }

  getRandomValues(array) {
    if (!integerArrays.some((T) => array instanceof T)) {
      throw new DOMException("The provided ArrayBufferView is not an integer array type", "TypeMismatchError");
    }
    if (array.byteLength > 65536) {
      throw new DOMException(`The ArrayBufferView's byte length (${array.byteLength}) exceeds 65536`,
        "QuotaExceededError");
    }
    ops().op_crypto_get_random_values(new Uint8Array(array.buffer, array.byteOffset, array.byteLength));
    return array;
  }

  randomUUID() {
    return ops().op_crypto_random_uuid();
  }

  get [Symbol.toStringTag]() {
    return "Crypto";
  }
}

export const crypto = new Crypto(kCreate);
