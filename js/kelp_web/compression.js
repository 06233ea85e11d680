// CompressionStream and DecompressionStream over zlib ops.
import { TransformStream } from "ext:kelp_web/streams.js";
import { toUint8Array } from "ext:kelp_web/infra.js";

const ops = () => globalThis.Kelp.core.ops;
const formats = ["deflate", "deflate-raw", "gzip"];

function makeTransform(format, decompress) {
  format = String(format);
  if (!formats.includes(format)) {
    throw new TypeError(`Unsupported compression format: '${format}'`);
  }
  const rid = ops().op_web_compression_new(format, decompress);
  return new TransformStream({
    transform(chunk, controller) {
      const out = ops().op_web_compression_write(rid, toUint8Array(chunk));
      if (out.byteLength > 0) controller.enqueue(out);
    },
    flush(controller) {
      const out = ops().op_web_compression_finish(rid);
      if (out.byteLength > 0) controller.enqueue(out);
    },
    cancel() {
      ops().op_web_compression_close(rid);
    },
  });
}

export class CompressionStream {
  #transform;
  constructor(format) {
    this.#transform = makeTransform(format, false);
  }
  get readable() {
    return this.#transform.readable;
  }
  get writable() {
    return this.#transform.writable;
  }
  get [Symbol.toStringTag]() {
    return "CompressionStream";
  }
}

export class DecompressionStream {
  #transform;
  constructor(format) {
    this.#transform = makeTransform(format, true);
  }
  get readable() {
    return this.#transform.readable;
  }
  get writable() {
    return this.#transform.writable;
  }
  get [Symbol.toStringTag]() {
    return "DecompressionStream";
  }
}
