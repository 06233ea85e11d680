// FileReader: reads a Blob and reports through events.
import { DOMException } from "ext:kelp_web/dom_exception.js";
import { defineEventHandler, EventTarget, ProgressEvent } from "ext:kelp_web/events.js";
import { blobBytes, Blob } from "ext:kelp_web/file.js";
import { bytesToBase64 } from "ext:kelp_web/base64.js";
import { TextDecoder } from "ext:kelp_web/encoding.js";
import { parseMimeType } from "ext:kelp_web/mime.js";

const EMPTY = 0;
const LOADING = 1;
const DONE = 2;

export class FileReader extends EventTarget {
  #state = EMPTY;
  #result = null;
  #error = null;
  #aborted = false;

  get readyState() {
    return this.#state;
  }
  get result() {
    return this.#result;
  }
  get error() {
    return this.#error;
  }

  #fire(type, loaded, total) {
    this.dispatchEvent(new ProgressEvent(type, { lengthComputable: true, loaded, total }));
  }

  #read(blob, kind, encoding) {
    if (!(blob instanceof Blob)) throw new TypeError("FileReader reads a Blob");
    if (this.#state === LOADING) throw new DOMException("Already loading", "InvalidStateError");
    this.#state = LOADING;
    this.#result = null;
    this.#error = null;
    this.#aborted = false;
    const bytes = blobBytes(blob);
    Promise.resolve().then(() => {
      if (this.#aborted) return;
      this.#fire("loadstart", 0, bytes.length);
      let result;
      switch (kind) {
        case "ArrayBuffer":
          result = bytes.buffer;
          break;
        case "BinaryString":
          result = Array.from(bytes, (b) => String.fromCharCode(b)).join("");
          break;
        case "DataURL": {
          const mime = parseMimeType(blob.type);
          result = `data:${mime ? blob.type : "application/octet-stream"};base64,${bytesToBase64(bytes)}`;
          break;
        }
        default: {
          let label = encoding ?? "utf-8";
          try {
            result = new TextDecoder(label).decode(bytes);
          } catch {
            label = parseMimeType(blob.type)?.parameters.get("charset") ?? "utf-8";
            result = new TextDecoder("utf-8").decode(bytes);
          }
        }
      }
      if (this.#aborted) return;
      this.#state = DONE;
      this.#result = result;
      this.#fire("progress", bytes.length, bytes.length);
      this.#fire("load", bytes.length, bytes.length);
      this.#fire("loadend", bytes.length, bytes.length);
    });
  }

  readAsArrayBuffer(blob) {
    this.#read(blob, "ArrayBuffer");
  }
  readAsBinaryString(blob) {
    this.#read(blob, "BinaryString");
  }
  readAsDataURL(blob) {
    this.#read(blob, "DataURL");
  }
  readAsText(blob, encoding = undefined) {
    this.#read(blob, "Text", encoding);
  }

  abort() {
    if (this.#state === EMPTY || this.#state === DONE) {
      this.#result = null;
      return;
    }
    this.#aborted = true;
    this.#state = DONE;
    this.#result = null;
    this.#fire("abort", 0, 0);
    this.#fire("loadend", 0, 0);
  }

  get [Symbol.toStringTag]() {
    return "FileReader";
  }
}
for (const [name, value] of [["EMPTY", EMPTY], ["LOADING", LOADING], ["DONE", DONE]]) {
  Object.defineProperty(FileReader, name, { value, enumerable: true });
  Object.defineProperty(FileReader.prototype, name, { value, enumerable: true });
}
for (const e of ["loadstart", "progress", "load", "abort", "error", "loadend"]) {
  defineEventHandler(FileReader.prototype, e);
}
