// Response.
import { customInspect, inspectAs } from "ext:kelp_web/infra.js";
import { fillHeaders, Headers, kGuard } from "ext:kelp_fetch/headers.js";
import { extractBody, InnerBody, kBody, mixinBody } from "ext:kelp_fetch/body.js";
import { PlatformObject } from "ext:kelp_web/platform_object.js";

const kState = Symbol("state");
const kHeaders = Symbol("headers");
const redirectStatuses = new Set([301, 302, 303, 307, 308]);
const nullBodyStatuses = new Set([101, 103, 204, 205, 304]);

export class Response extends PlatformObject {
  constructor(body = null, init = {}) {
    super();
    init = init ?? {};
    const status = init.status !== undefined ? Number(init.status) : 200;
    if (!Number.isInteger(status) || status < 200 || status > 599) {
      throw new RangeError(`The status provided (${init.status}) is outside the range [200, 599].`);
    }
    const statusText = init.statusText !== undefined ? String(init.statusText) : "";
    if (!/^[\t\x20-\x7e\x80-\xff]*$/.test(statusText)) throw new TypeError("Invalid status text");
    this[kState] = { type: "default", status, statusText, urlList: [], redirected: false };
    const headers = new Headers(init.headers);
    headers[kGuard] = "response";
    this[kHeaders] = headers;
    this[kBody] = null;
    if (body !== null && body !== undefined) {
      if (nullBodyStatuses.has(status)) throw new TypeError("Response with null body status cannot have body");
      const extracted = extractBody(body);
      this[kBody] = extracted.body;
      if (extracted.contentType !== null && !headers.has("content-type")) {
        headers.append("content-type", extracted.contentType);
      }
    }
  }

  static error() {
    const r = new Response(null, { status: 200 });
    r[kState] = { type: "error", status: 0, statusText: "", urlList: [], redirected: false };
    r[kHeaders][kGuard] = "immutable";
    return r;
  }

  static redirect(url, status = 302) {
    const parsed = new URL(String(url));
    if (!redirectStatuses.has(status)) throw new RangeError(`Invalid redirect status: ${status}`);
    const r = new Response(null, { status, headers: { location: parsed.href } });
    r[kHeaders][kGuard] = "immutable";
    return r;
  }

  static json(data, init = {}) {
    const text = JSON.stringify(data);
    if (text === undefined) throw new TypeError("The data is not JSON serializable");
    const r = new Response(text, init);
    if (!(init?.headers && new Headers(init.headers).has("content-type"))) {
      r[kHeaders].set("content-type", "application/json");
    }
    return r;
  }

  get type() {
    return this[kState].type;
  }
  get url() {
    const list = this[kState].urlList;
    return list.length === 0 ? "" : new URL(list[list.length - 1]).href.replace(/#.*$/, "");
  }
  get redirected() {
    return this[kState].redirected;
  }
  get status() {
    return this[kState].status;
  }
  get ok() {
    return this[kState].status >= 200 && this[kState].status <= 299;
  }
  get statusText() {
    return this[kState].statusText;
  }
  get headers() {
    return this[kHeaders];
  }

  clone() {
    if (this.bodyUsed) throw new TypeError("Body has already been consumed");
    const copy = new Response(null, { status: this.status === 0 ? 200 : this.status });
    copy[kState] = { ...this[kState], urlList: [...this[kState].urlList] };
    copy[kHeaders] = new Headers(this[kHeaders]);
    copy[kHeaders][kGuard] = this[kHeaders][kGuard];
    copy[kBody] = this[kBody] === null ? null : this[kBody].clone();
    return copy;
  }

  get [Symbol.toStringTag]() {
    return "Response";
  }

  [customInspect]() {
    return inspectAs("Response", { status: this.status, statusText: this.statusText, ok: this.ok, url: this.url, redirected: this.redirected, type: this.type, headers: this.headers, body: this.body, bodyUsed: this.bodyUsed });
  }
}
mixinBody(Response.prototype);

// A response built by fetch from the network or a file.
export function networkResponse({ status, statusText, headerList, body, urlList, redirected }) {
  const r = new Response(null, { status: 200 });
  r[kState] = { type: "basic", status, statusText, urlList, redirected };
  const headers = new Headers();
  fillHeaders(headers, headerList);
  headers[kGuard] = "immutable";
  r[kHeaders] = headers;
  r[kBody] = body === null ? null : body instanceof InnerBody ? body : new InnerBody(body);
  return r;
}
