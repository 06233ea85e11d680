// The legacy encodings of the Encoding standard, with its label table.
// Loaded on first use, as a script, since most runtimes never need it.
export { normalizeEncoding } from "@exodus/bytes/encoding.js";
export { createSinglebyteDecoder } from "@exodus/bytes/single-byte.js";
export { createMultibyteDecoder } from "@exodus/bytes/multi-byte.js";
