// Request.
import { customInspect, inspectAs } from "ext:kelp_web/infra.js";
import { Headers, kGuard } from "ext:kelp_fetch/headers.js";
import { extractBody, kBody, mixinBody } from "ext:kelp_fetch/body.js";
import { isHttpToken } from "ext:kelp_web/infra.js";
import { AbortSignal, AbortController } from "ext:kelp_web/abort_signal.js";
import { PlatformObject } from "ext:kelp_web/platform_object.js";

const kState = Symbol("state");
const kSignal = Symbol("signal");
const kHeaders = Symbol("headers");
const forbiddenMethods = new Set(["CONNECT", "TRACE", "TRACK"]);
const normalizedMethods = new Set(["DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH"]);

export class Request extends PlatformObject {
  constructor(input, init = {}) {
    super();
    if (arguments.length === 0) throw new TypeError("Request requires 1 argument");
    init = init ?? {};
    let state;
    let inputBody = null;
    if (input instanceof Request) {
      state = { ...input[kState] };
      inputBody = input[kBody];
    } else {
      const url = new URL(String(input));
      if (url.username !== "" || url.password !== "") {
        throw new TypeError("Request URL must not include credentials");
      }
      state = { method: "GET", url: url.href, redirect: "follow", signal: null, headerList: [], client: null };
    }
    if (init.method !== undefined) {
      let method = String(init.method);
      if (!isHttpToken(method)) throw new TypeError(`Invalid method: "${method}"`);
      if (forbiddenMethods.has(method.toUpperCase())) throw new TypeError(`Method is forbidden: "${method}"`);
      if (normalizedMethods.has(method.toUpperCase())) method = method.toUpperCase();
      state.method = method;
    }
    if (init.redirect !== undefined) {
      if (!["follow", "error", "manual"].includes(init.redirect)) throw new TypeError("Invalid redirect mode");
      state.redirect = init.redirect;
    }
    if (init.client !== undefined) state.client = init.client;
    this[kState] = state;

    const controller = new AbortController();
    const parent = init.signal !== undefined ? init.signal : input instanceof Request ? input.signal : null;
    if (parent !== null && parent !== undefined) {
      if (!(parent instanceof AbortSignal)) throw new TypeError("signal must be an AbortSignal");
      if (parent.aborted) controller.abort(parent.reason);
      else parent.addEventListener("abort", () => controller.abort(parent.reason), { once: true });
    }
    this[kSignal] = controller.signal;

    const headers = new Headers(init.headers !== undefined ? init.headers
      : input instanceof Request ? input.headers : undefined);
    headers[kGuard] = "request";
    this[kHeaders] = headers;

    let body = inputBody;
    if (init.body !== undefined && init.body !== null) {
      if (state.method === "GET" || state.method === "HEAD") {
        throw new TypeError("Request with GET/HEAD method cannot have body.");
      }
      const extracted = extractBody(init.body);
      body = extracted.body;
      if (extracted.contentType !== null && !headers.has("content-type")) {
        headers.append("content-type", extracted.contentType);
      }
    } else if (init.body === null) {
      body = null;
    }
    if (input instanceof Request && inputBody !== null && body === inputBody) {
      if (inputBody.used) throw new TypeError("Input request's body is unusable");
    }
    this[kBody] = body;
  }

  get method() {
    return this[kState].method;
  }
  get url() {
    return this[kState].url;
  }
  get headers() {
    return this[kHeaders];
  }
  get redirect() {
    return this[kState].redirect;
  }
  get signal() {
    return this[kSignal];
  }
  get destination() {
    return "";
  }
  get referrer() {
    return "about:client";
  }
  get referrerPolicy() {
    return "";
  }
  get mode() {
    return "cors";
  }
  get credentials() {
    return "same-origin";
  }
  get cache() {
    return "default";
  }
  get integrity() {
    return "";
  }
  get keepalive() {
    return false;
  }

  clone() {
    if (this.bodyUsed) throw new TypeError("Body has already been consumed");
    const copy = new Request(this.url, { method: this.method, headers: this.headers, redirect: this.redirect,
      signal: this.signal });
    copy[kState].client = this[kState].client;
    copy[kBody] = this[kBody] === null ? null : this[kBody].clone();
    return copy;
  }

  get [Symbol.toStringTag]() {
    return "Request";
  }

  [customInspect]() {
    return inspectAs("Request", { method: this.method, url: this.url, headers: this.headers, body: this.body, bodyUsed: this.bodyUsed, redirect: this.redirect });
  }
}
mixinBody(Request.prototype);

export function requestState(request) {
  return request[kState];
}
