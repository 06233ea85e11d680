// The WebSocket client. The connection lives in a native resource; a read
// loop turns its events into open, message, error and close events.
import { CloseEvent, defineEventHandler, ErrorEvent, Event, EventTarget, MessageEvent } from "ext:kelp_web/events.js";
import { DOMException } from "ext:kelp_web/dom_exception.js";
import { Blob, blobBytes } from "ext:kelp_web/file.js";
import { encodeUtf8 } from "ext:kelp_web/encoding.js";
import { isBufferSource, isHttpToken, toUint8Array } from "ext:kelp_web/infra.js";

const ops = () => globalThis.Kelp.core.ops;

const CONNECTING = 0;
const OPEN = 1;
const CLOSING = 2;
const CLOSED = 3;

function parseUrl(url) {
  let u;
  try {
    u = new URL(String(url));
  } catch {
    throw new DOMException(`Invalid URL: '${url}'`, "SyntaxError");
  }
  if (u.protocol === "http:") u.protocol = "ws:";
  else if (u.protocol === "https:") u.protocol = "wss:";
  if (u.protocol !== "ws:" && u.protocol !== "wss:") {
    throw new DOMException(`Only ws & wss schemes are allowed in a WebSocket URL: received ${u.protocol}`, "SyntaxError");
  }
  if (u.hash !== "" || u.href.endsWith("#")) {
    throw new DOMException("Fragments are not allowed in a WebSocket URL", "SyntaxError");
  }
  return u;
}

function parseProtocols(protocols) {
  const list = typeof protocols === "string" ? [protocols] : [...protocols].map(String);
  const seen = new Set();
  for (const p of list) {
    if (!isHttpToken(p)) throw new DOMException(`Invalid protocol value: '${p}'`, "SyntaxError");
    const key = p.toLowerCase();
    if (seen.has(key)) throw new DOMException(`Duplicate protocol: '${p}'`, "SyntaxError");
    seen.add(key);
  }
  return list;
}

export class WebSocket extends EventTarget {
  #url;
  #rid;
  #readyState = CONNECTING;
  #binaryType = "blob";
  #protocol = "";
  #extensions = "";
  #discarded = 0;
  #released = false;

  constructor(url, protocols = []) {
    super();
    if (arguments.length === 0) throw new TypeError("WebSocket requires 1 argument");
    const u = parseUrl(url);
    const list = parseProtocols(protocols ?? []);
    this.#url = u.href;
    const secure = u.protocol === "wss:";
    const hostname = u.hostname.startsWith("[") ? u.hostname.slice(1, -1) : u.hostname;
    const port = u.port !== "" ? u.port : secure ? "443" : "80";
    const path = (u.pathname || "/") + u.search;
    this.#rid = ops().op_ws_create(u.href, secure, hostname, port, u.host, path, list);
    this.#run();
  }

  get url() {
    return this.#url;
  }
  get readyState() {
    return this.#readyState;
  }
  get protocol() {
    return this.#protocol;
  }
  get extensions() {
    return this.#extensions;
  }
  get bufferedAmount() {
    return (this.#released ? 0 : ops().op_ws_buffered_amount(this.#rid)) + this.#discarded;
  }
  get binaryType() {
    return this.#binaryType;
  }
  set binaryType(value) {
    value = String(value);
    if (value === "blob" || value === "arraybuffer") this.#binaryType = value;
  }

  send(data) {
    if (arguments.length === 0) throw new TypeError("WebSocket.send requires 1 argument");
    if (this.#readyState === CONNECTING) throw new DOMException("WebSocket is not open", "InvalidStateError");
    let payload;
    if (data instanceof Blob) payload = blobBytes(data);
    else if (isBufferSource(data)) payload = toUint8Array(data);
    else payload = String(data);
    if (this.#readyState !== OPEN) {
      this.#discarded += typeof payload === "string" ? encodeUtf8(payload).byteLength : payload.byteLength;
      return;
    }
    ops().op_ws_send(this.#rid, payload);
  }

  close(code = undefined, reason = undefined) {
    if (code !== undefined) {
      code = Number(code);
      if (!(code === 1000 || (Number.isInteger(code) && code >= 3000 && code <= 4999))) {
        throw new DOMException(`The close code must be either 1000 or in the range of 3000 to 4999. Received ${code}`,
          "InvalidAccessError");
      }
    }
    if (reason !== undefined) {
      reason = String(reason);
      if (encodeUtf8(reason).byteLength > 123) {
        throw new DOMException("The close reason may not be longer than 123 bytes", "SyntaxError");
      }
    }
    if (this.#readyState === CLOSING || this.#readyState === CLOSED) return;
    const connecting = this.#readyState === CONNECTING;
    this.#readyState = CLOSING;
    // While connecting the connection is failed; the read loop reports it.
    if (connecting) this.#release();
    else ops().op_ws_close(this.#rid, code, reason ?? "");
  }

  #release() {
    if (this.#released) return;
    this.#released = true;
    ops().op_ws_release(this.#rid);
  }

  #finish(wasClean, code, reason, errorMessage = null) {
    this.#readyState = CLOSED;
    this.#release();
    if (errorMessage !== null) this.dispatchEvent(new ErrorEvent("error", { message: errorMessage }));
    this.dispatchEvent(new CloseEvent("close", { wasClean, code, reason }));
  }

  async #run() {
    let info;
    try {
      info = await ops().op_ws_connect(this.#rid);
    } catch (err) {
      this.#finish(false, 1006, "", err?.message ?? String(err));
      return;
    }
    if (this.#readyState === CONNECTING) {
      this.#readyState = OPEN;
      this.#protocol = info.protocol;
      this.#extensions = info.extensions;
      this.dispatchEvent(new Event("open"));
    }
    for (;;) {
      let event;
      try {
        event = await ops().op_ws_next_event(this.#rid);
      } catch (err) {
        this.#finish(false, 1006, "", err?.message ?? String(err));
        return;
      }
      switch (event.kind) {
        case "text":
        case "binary": {
          if (this.#readyState !== OPEN) break;
          let data = event.data;
          if (event.kind === "binary" && this.#binaryType === "blob") data = new Blob([data]);
          this.dispatchEvent(new MessageEvent("message", { data, origin: new URL(this.#url).origin }));
          break;
        }
        case "close":
          this.#finish(event.wasClean, event.code, event.reason);
          return;
        default:
          this.#finish(false, 1006, "", event.message);
          return;
      }
    }
  }

  get [Symbol.toStringTag]() {
    return "WebSocket";
  }
}

for (const [name, value] of Object.entries({ CONNECTING, OPEN, CLOSING, CLOSED })) {
  Object.defineProperty(WebSocket, name, { value, enumerable: true });
  Object.defineProperty(WebSocket.prototype, name, { value, enumerable: true });
}
for (const name of ["open", "message", "error", "close"]) defineEventHandler(WebSocket.prototype, name);
