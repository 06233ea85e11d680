// fetch(): data: and file: URLs here, http: and https: through the
// network ops when the runtime has them.
import { Request, requestState } from "ext:kelp_fetch/request.js";
import { networkResponse, Response } from "ext:kelp_fetch/response.js";
import { headerList } from "ext:kelp_fetch/headers.js";
import { InnerBody } from "ext:kelp_fetch/body.js";
import { ReadableStream } from "ext:kelp_web/streams.js";
import { base64ToBytes } from "ext:kelp_web/base64.js";
import { encodeUtf8 } from "ext:kelp_web/encoding.js";

const ops = () => globalThis.Kelp.core.ops;

function percentDecode(s) {
  const bytes = [];
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c === 0x25 && /^[0-9A-Fa-f]{2}$/.test(s.slice(i + 1, i + 3))) {
      bytes.push(parseInt(s.slice(i + 1, i + 3), 16));
      i += 2;
    } else if (c < 0x80) {
      bytes.push(c);
    } else {
      bytes.push(...encodeUtf8(s[i]));
    }
  }
  return new Uint8Array(bytes);
}

function dataUrlResponse(url) {
  const href = url.href.replace(/#.*$/, "");
  const comma = href.indexOf(",");
  if (comma === -1) throw new TypeError("Invalid data URL");
  let mime = href.slice(5, comma).trim();
  let body = percentDecode(href.slice(comma + 1));
  if (/;[\x20]*base64$/i.test(mime)) {
    mime = mime.replace(/;[\x20]*base64$/i, "");
    const decoded = base64ToBytes(Array.from(body, (b) => String.fromCharCode(b)).join(""));
    if (decoded === null) throw new TypeError("Invalid base64 in data URL");
    body = decoded;
  }
  if (mime.startsWith(";")) mime = "text/plain" + mime;
  if (mime === "") mime = "text/plain;charset=US-ASCII";
  return { status: 200, statusText: "OK", headerList: [["content-type", mime]], body };
}

function bytesStream(bytes) {
  return new InnerBody(new ReadableStream({
    type: "bytes",
    start(controller) {
      if (bytes.byteLength > 0) controller.enqueue(bytes.slice());
      controller.close();
    },
  }), bytes, bytes.byteLength);
}

function abortError(signal) {
  return signal.reason ?? new DOMException("The signal has been aborted", "AbortError");
}

async function networkFetch(request, body, signal) {
  const state = requestState(request);
  const caCerts = state.client?.options?.caCerts ?? null;
  const rid = ops().op_fetch_create(state.method, state.url, headerList(request.headers), body, state.redirect,
    caCerts === null ? null : [...caCerts].map(String));
  const onAbort = () => ops().op_fetch_cancel(rid);
  signal.addEventListener("abort", onAbort, { once: true });
  const finish = () => {
    signal.removeEventListener("abort", onAbort);
    ops().op_fetch_close(rid);
  };
  let res;
  try {
    res = await ops().op_fetch_send(rid);
  } catch (err) {
    finish();
    if (signal.aborted) throw abortError(signal);
    throw err;
  }
  const stream = new ReadableStream({
    type: "bytes",
    async pull(controller) {
      try {
        const chunk = await ops().op_fetch_read(rid);
        if (chunk === null) {
          finish();
          controller.close();
          controller.byobRequest?.respond(0);
        } else {
          controller.enqueue(chunk);
        }
      } catch (err) {
        finish();
        controller.error(signal.aborted ? abortError(signal) : err);
      }
    },
    cancel() {
      finish();
    },
  });
  return { status: res.status, statusText: res.statusText, headerList: res.headers, body: new InnerBody(stream),
    urlList: res.urlList, redirected: res.urlList.length > 1 };
}

export async function fetch(input, init = undefined) {
  const request = new Request(input, init);
  const signal = request.signal;
  if (signal.aborted) throw abortError(signal);
  const url = new URL(request.url);
  let result;
  switch (url.protocol) {
    case "data:": {
      if (request.method !== "GET") throw new TypeError("Fetching a data: URL needs the GET method");
      const r = dataUrlResponse(url);
      result = { ...r, body: bytesStream(r.body), urlList: [url.href], redirected: false };
      break;
    }
    case "file:": {
      if (request.method !== "GET") throw new TypeError("Fetching a file: URL needs the GET method");
      let bytes;
      try {
        bytes = ops().op_fs_read_file(decodeURIComponent(url.pathname));
      } catch (err) {
        throw new TypeError(`Fetching ${url.href} failed: ${err.message}`, { cause: err });
      }
      result = { status: 200, statusText: "OK", headerList: [], body: bytesStream(bytes), urlList: [url.href],
        redirected: false };
      break;
    }
    case "http:":
    case "https:": {
      const body = request.body === null ? null : new Uint8Array(await request.arrayBuffer());
      result = await networkFetch(request, body, signal);
      break;
    }
    default:
      throw new TypeError(`scheme '${url.protocol.slice(0, -1)}' not supported`);
  }
  if (signal.aborted) throw abortError(signal);
  return networkResponse(result);
}

// WebAssembly.compileStreaming's source: a Response (or a promise of one)
// served as application/wasm; answers its URL and body bytes.
export async function handleWasmStreaming(source) {
  const response = await source;
  if (!(response instanceof Response)) {
    throw new TypeError("WebAssembly.compileStreaming(): Argument 0 must be a Response");
  }
  const type = (response.headers.get("content-type") ?? "").split(";")[0].trim().toLowerCase();
  if (type !== "application/wasm") {
    throw new TypeError(`Invalid WebAssembly content type: ${type === "" ? "none" : type}`);
  }
  if (!response.ok) throw new TypeError(`HTTP status code is not ok: ${response.status}`);
  if (response.bodyUsed) throw new TypeError("Body has already been consumed");
  return { url: response.url, bytes: new Uint8Array(await response.arrayBuffer()) };
}
