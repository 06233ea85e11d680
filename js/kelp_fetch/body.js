// Bodies of Request and Response: extraction from the accepted init types
// and the consuming methods.
import { ReadableStream, readAllBytes } from "ext:kelp_web/streams.js";
import { Blob, blobBytes } from "ext:kelp_web/file.js";
import { decodeUtf8, encodeUtf8 } from "ext:kelp_web/encoding.js";
import { isBufferSource, toUint8Array } from "ext:kelp_web/infra.js";
import { parseMimeType } from "ext:kelp_web/mime.js";
import { encodeMultipart, FormData, parseMultipart } from "ext:kelp_fetch/formdata.js";

export const kBody = Symbol("body");

// An inner body: bytes known up front (`source`) or a stream.
export class InnerBody {
  constructor(stream, source = null, length = null) {
    this.stream = stream;
    this.source = source;
    this.length = length;
  }

  get used() {
    return this.stream.locked || this.consumed === true;
  }

  clone() {
    if (this.source !== null) return new InnerBody(streamOf(this.source), this.source, this.length);
    const [a, b] = this.stream.tee();
    this.stream = a;
    return new InnerBody(b, null, this.length);
  }

  async consume() {
    if (this.used) throw new TypeError("Body already consumed");
    this.consumed = true;
    if (this.source !== null) {
      await this.stream.cancel().catch(() => {});
      return this.source;
    }
    return readAllBytes(this.stream);
  }
}

function streamOf(bytes) {
  return new ReadableStream({
    type: "bytes",
    start(controller) {
      if (bytes.byteLength > 0) controller.enqueue(bytes.slice());
      controller.close();
    },
  });
}

// { body: InnerBody, contentType } for a BodyInit.
export function extractBody(init) {
  if (init instanceof ReadableStream) {
    if (init.locked) throw new TypeError("ReadableStream is locked");
    return { body: new InnerBody(init), contentType: null };
  }
  let bytes;
  let contentType = null;
  if (typeof init === "string") {
    bytes = encodeUtf8(init);
    contentType = "text/plain;charset=UTF-8";
  } else if (init instanceof URLSearchParams) {
    bytes = encodeUtf8(init.toString());
    contentType = "application/x-www-form-urlencoded;charset=UTF-8";
  } else if (init instanceof Blob) {
    bytes = blobBytes(init);
    if (init.type !== "") contentType = init.type;
  } else if (init instanceof FormData) {
    const { blob, boundary } = encodeMultipart(init);
    bytes = blobBytes(blob);
    contentType = `multipart/form-data; boundary=${boundary}`;
  } else if (isBufferSource(init)) {
    bytes = toUint8Array(init).slice();
  } else if (init !== null && typeof init === "object" && typeof init[Symbol.asyncIterator] === "function") {
    const it = init[Symbol.asyncIterator]();
    return {
      body: new InnerBody(new ReadableStream({
        async pull(controller) {
          const { value, done } = await it.next();
          if (done) controller.close();
          else controller.enqueue(typeof value === "string" ? encodeUtf8(value) : toUint8Array(value));
        },
      })),
      contentType: null,
    };
  } else {
    bytes = encodeUtf8(String(init));
    contentType = "text/plain;charset=UTF-8";
  }
  return { body: new InnerBody(streamOf(bytes), bytes, bytes.byteLength), contentType };
}

// Adds body, bodyUsed and the consuming methods to a class whose instances
// hold an InnerBody (or null) at [kBody] and Headers at `headers`.
export function mixinBody(proto) {
  const consume = async (self) => {
    const body = self[kBody];
    if (body === null) return new Uint8Array(0);
    return body.consume();
  };
  Object.defineProperties(proto, {
    body: {
      get() {
        return this[kBody]?.stream ?? null;
      },
      enumerable: true,
      configurable: true,
    },
    bodyUsed: {
      get() {
        return this[kBody] !== null && this[kBody].used;
      },
      enumerable: true,
      configurable: true,
    },
    arrayBuffer: {
      async value() {
        return (await consume(this)).slice().buffer;
      },
      writable: true,
      configurable: true,
    },
    bytes: {
      async value() {
        return (await consume(this)).slice();
      },
      writable: true,
      configurable: true,
    },
    text: {
      async value() {
        return decodeUtf8(await consume(this));
      },
      writable: true,
      configurable: true,
    },
    json: {
      async value() {
        return JSON.parse(decodeUtf8(await consume(this)));
      },
      writable: true,
      configurable: true,
    },
    blob: {
      async value() {
        const bytes = await consume(this);
        return new Blob([bytes], { type: this.headers.get("content-type") ?? "" });
      },
      writable: true,
      configurable: true,
    },
    formData: {
      async value() {
        const bytes = await consume(this);
        const type = parseMimeType(this.headers.get("content-type") ?? "");
        if (type !== null && type.type === "multipart" && type.subtype === "form-data") {
          const boundary = type.parameters.get("boundary");
          if (!boundary) throw new TypeError("Missing boundary in multipart/form-data");
          return parseMultipart(bytes, boundary);
        }
        if (type !== null && type.type === "application" && type.subtype === "x-www-form-urlencoded") {
          const form = new FormData();
          for (const [k, v] of new URLSearchParams(decodeUtf8(bytes))) form.append(k, v);
          return form;
        }
        throw new TypeError("Body can not be decoded as form data");
      },
      writable: true,
      configurable: true,
    },
  });
}
