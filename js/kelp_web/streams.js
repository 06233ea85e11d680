// The WHATWG streams family from the bundled library, with helpers the other
// web modules share.
export {
  ByteLengthQueuingStrategy,
  CountQueuingStrategy,
  ReadableByteStreamController,
  ReadableStream,
  ReadableStreamBYOBReader,
  ReadableStreamBYOBRequest,
  ReadableStreamDefaultController,
  ReadableStreamDefaultReader,
  TransformStream,
  TransformStreamDefaultController,
  WritableStream,
  WritableStreamDefaultController,
  WritableStreamDefaultWriter,
} from "ext:kelp_web/vendor_streams.js";
import { ReadableStream, TransformStream, WritableStream } from "ext:kelp_web/vendor_streams.js";
import { concatBytes, customInspect, inspectAs } from "ext:kelp_web/infra.js";

// Shown by their public state rather than the library's internal fields.
for (const [cls, name] of [[ReadableStream, "ReadableStream"], [WritableStream, "WritableStream"]]) {
  Object.defineProperty(cls.prototype, customInspect, {
    value() {
      return inspectAs(name, { locked: this.locked, state: this._state });
    },
    configurable: true,
  });
}
Object.defineProperty(TransformStream.prototype, customInspect, {
  value() {
    return inspectAs("TransformStream", { readable: this.readable, writable: this.writable });
  },
  configurable: true,
});

// A stream over the chunks of an iterable or async iterable.
export function readableStreamFromIterable(iterable) {
  const iterator = iterable[Symbol.asyncIterator]?.() ?? iterable[Symbol.iterator]();
  return new ReadableStream({
    async pull(controller) {
      const { value, done } = await iterator.next();
      if (done) controller.close();
      else controller.enqueue(value);
    },
    async cancel(reason) {
      await iterator.return?.(reason);
    },
  });
}

// Reads a whole stream of byte chunks into one Uint8Array.
export async function readAllBytes(stream) {
  const reader = stream.getReader();
  const chunks = [];
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    if (!(value instanceof Uint8Array)) throw new TypeError("Stream chunk is not a Uint8Array");
    chunks.push(value);
  }
  return concatBytes(chunks);
}
