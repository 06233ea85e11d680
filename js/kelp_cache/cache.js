// The Cache API, kept in memory for the runtime instance. Entries hold a
// snapshot of the request (URL, method, headers) and of the response with
// its body bytes; every match answers a fresh Response.
import { Request } from "ext:kelp_fetch/request.js";
import { networkResponse, Response } from "ext:kelp_fetch/response.js";
import { extractBody } from "ext:kelp_fetch/body.js";
import { Headers } from "ext:kelp_fetch/headers.js";
import { fetch } from "ext:kelp_fetch/fetch.js";

const kCreate = Symbol("create");
const kEntries = Symbol("entries");
const kCaches = Symbol("caches");

function toRequest(input) {
  return input instanceof Request ? input : new Request(input);
}

function checkCacheable(request) {
  const scheme = new URL(request.url).protocol;
  if (scheme !== "http:" && scheme !== "https:") throw new TypeError(`Request scheme '${scheme.slice(0, -1)}' is unsupported`);
  if (request.method !== "GET") throw new TypeError(`Request method '${request.method}' is unsupported`);
}

function varyFields(headers) {
  const vary = headers.get("vary");
  if (vary === null) return [];
  return vary.split(",").map((f) => f.trim().toLowerCase()).filter((f) => f !== "");
}

function checkResponse(response) {
  if (!(response instanceof Response)) throw new TypeError("Cache.put requires a Response");
  if (response.type === "error" || response.status === 0) throw new TypeError("Cannot cache a network error");
  if (response.status === 206) throw new TypeError("Cannot cache a partial response (206)");
  if (varyFields(response.headers).includes("*")) throw new TypeError("Cannot cache a response with 'Vary: *'");
  if (response.bodyUsed) throw new TypeError("Response body is already used");
}

function urlKey(url, ignoreSearch) {
  const u = new URL(url);
  u.hash = "";
  if (ignoreSearch) u.search = "";
  return u.href;
}

function matches(query, entry, options) {
  if (urlKey(query.url, options.ignoreSearch) !== urlKey(entry.url, options.ignoreSearch)) return false;
  if (options.ignoreVary) return true;
  const cached = new Headers(entry.response.headerList);
  for (const field of varyFields(cached)) {
    if (field === "*" || query.headers.get(field) !== entry.headers.get(field)) return false;
  }
  return true;
}

function readOptions(options) {
  options = options ?? {};
  return { ignoreSearch: !!options.ignoreSearch, ignoreMethod: !!options.ignoreMethod, ignoreVary: !!options.ignoreVary };
}

// Entries matching `request` (every entry when it is undefined).
function query(cache, request, options) {
  if (request === undefined) return [...cache[kEntries]];
  const r = toRequest(request);
  if (r.method !== "GET" && !options.ignoreMethod) return [];
  return cache[kEntries].filter((e) => matches(r, e, options));
}

// A response built by script keeps its type "default"; one that came from
// the network keeps its URL.
function responseOf(snapshot) {
  if (snapshot.urlList.length === 0) {
    const { status, statusText, headerList } = snapshot;
    return new Response(snapshot.body, { status, statusText, headers: headerList });
  }
  const body = snapshot.body === null ? null : extractBody(snapshot.body).body;
  return networkResponse({ ...snapshot, urlList: [...snapshot.urlList], body });
}

async function snapshotOf(request, response) {
  const body = response.body === null ? null : new Uint8Array(await response.arrayBuffer());
  return {
    url: request.url,
    method: request.method,
    headers: new Headers(request.headers),
    response: {
      status: response.status,
      statusText: response.statusText,
      headerList: [...response.headers],
      body,
      urlList: response.url === "" ? [] : [response.url],
      redirected: response.redirected,
    },
  };
}

function store(cache, entry) {
  const remaining = cache[kEntries].filter((e) => !matches(entry, e, {}));
  remaining.push(entry);
  cache[kEntries] = remaining;
}

export class Cache {
  constructor(key = undefined) {
    if (key !== kCreate) throw new TypeError("Illegal constructor");
    this[kEntries] = [];
  }

  async match(request, options = undefined) {
    if (arguments.length === 0) throw new TypeError("Cache.match requires 1 argument");
    const [first] = query(this, request, readOptions(options));
    return first === undefined ? undefined : responseOf(first.response);
  }

  async matchAll(request = undefined, options = undefined) {
    return query(this, request, readOptions(options)).map((e) => responseOf(e.response));
  }

  async add(request) {
    if (arguments.length === 0) throw new TypeError("Cache.add requires 1 argument");
    return this.addAll([request]);
  }

  async addAll(requests) {
    const list = [...requests].map(toRequest);
    for (const r of list) checkCacheable(r);
    const responses = await Promise.all(list.map((r) => fetch(r)));
    for (const response of responses) {
      if (!response.ok) throw new TypeError(`Request failed with status ${response.status}`);
      checkResponse(response);
    }
    const entries = await Promise.all(list.map((r, i) => snapshotOf(r, responses[i])));
    for (const e of entries) store(this, e);
  }

  async put(request, response) {
    if (arguments.length < 2) throw new TypeError("Cache.put requires 2 arguments");
    const r = toRequest(request);
    checkCacheable(r);
    checkResponse(response);
    store(this, await snapshotOf(r, response));
  }

  async delete(request, options = undefined) {
    if (arguments.length === 0) throw new TypeError("Cache.delete requires 1 argument");
    const found = new Set(query(this, request, readOptions(options)));
    if (found.size === 0) return false;
    this[kEntries] = this[kEntries].filter((e) => !found.has(e));
    return true;
  }

  async keys(request = undefined, options = undefined) {
    return query(this, request, readOptions(options)).map((e) =>
      new Request(e.url, { method: e.method, headers: e.headers })
    );
  }

  get [Symbol.toStringTag]() {
    return "Cache";
  }
}

export class CacheStorage {
  constructor(key = undefined) {
    if (key !== kCreate) throw new TypeError("Illegal constructor");
    this[kCaches] = new Map();
  }

  async open(cacheName) {
    if (arguments.length === 0) throw new TypeError("CacheStorage.open requires 1 argument");
    const name = String(cacheName);
    let cache = this[kCaches].get(name);
    if (cache === undefined) {
      cache = new Cache(kCreate);
      this[kCaches].set(name, cache);
    }
    return cache;
  }

  async has(cacheName) {
    if (arguments.length === 0) throw new TypeError("CacheStorage.has requires 1 argument");
    return this[kCaches].has(String(cacheName));
  }

  async delete(cacheName) {
    if (arguments.length === 0) throw new TypeError("CacheStorage.delete requires 1 argument");
    return this[kCaches].delete(String(cacheName));
  }

  async keys() {
    return [...this[kCaches].keys()];
  }

  async match(request, options = undefined) {
    if (arguments.length === 0) throw new TypeError("CacheStorage.match requires 1 argument");
    const name = options?.cacheName;
    if (name !== undefined) return this[kCaches].get(String(name))?.match(request, options);
    for (const cache of this[kCaches].values()) {
      const found = await cache.match(request, options);
      if (found !== undefined) return found;
    }
    return undefined;
  }

  get [Symbol.toStringTag]() {
    return "CacheStorage";
  }
}

let storage = null;

export function cacheStorage() {
  if (storage === null) storage = new CacheStorage(kCreate);
  return storage;
}
