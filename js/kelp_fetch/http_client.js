// Custom HTTP clients for fetch (`fetch(url, { client })`). Of the options,
// `caCerts` (extra trusted roots, PEM) is applied; the client holds no
// connection of its own.
export class HttpClient {
  #options;
  constructor(options = {}, key = undefined) {
    if (key !== kCreate) throw new TypeError("Illegal constructor");
    this.#options = Object.freeze({ ...options });
  }
  get options() {
    return this.#options;
  }
  get rid() {
    return null;
  }
  close() {}
  get [Symbol.toStringTag]() {
    return "HttpClient";
  }
}

const kCreate = Symbol("create");

export function createHttpClient(options = {}) {
  if (options === null || typeof options !== "object") throw new TypeError("options must be an object");
  return new HttpClient(options, kCreate);
}
