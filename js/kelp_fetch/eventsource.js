// EventSource over fetch: text/event-stream parsing, named events, last
// event id and reconnection.
import { defineEventHandler, Event, EventTarget, MessageEvent } from "ext:kelp_web/events.js";
import { TextDecoderStream } from "ext:kelp_web/encoding.js";
import { AbortController } from "ext:kelp_web/abort_signal.js";
import { fetch } from "ext:kelp_fetch/fetch.js";
import { setTimeout } from "ext:kelp_web/timers.js";

const CONNECTING = 0;
const OPEN = 1;
const CLOSED = 2;

export class EventSource extends EventTarget {
  #url;
  #withCredentials;
  #readyState = CONNECTING;
  #abort = new AbortController();
  #lastEventId = "";
  #reconnectMs = 3000;

  constructor(url, eventSourceInitDict = {}) {
    super();
    this.#url = new URL(String(url)).href;
    this.#withCredentials = !!eventSourceInitDict?.withCredentials;
    this.#connect();
  }

  get url() {
    return this.#url;
  }
  get withCredentials() {
    return this.#withCredentials;
  }
  get readyState() {
    return this.#readyState;
  }

  close() {
    this.#readyState = CLOSED;
    this.#abort.abort();
  }

  #fail(reconnect) {
    if (this.#readyState === CLOSED) return;
    this.#readyState = reconnect ? CONNECTING : CLOSED;
    this.dispatchEvent(new Event("error"));
    if (reconnect && this.#readyState === CONNECTING) setTimeout(() => this.#connect(), this.#reconnectMs);
  }

  async #connect() {
    if (this.#readyState === CLOSED) return;
    const headers = { accept: "text/event-stream", "cache-control": "no-store" };
    if (this.#lastEventId !== "") headers["last-event-id"] = this.#lastEventId;
    let response;
    try {
      response = await fetch(this.#url, { headers, signal: this.#abort.signal });
    } catch {
      this.#fail(true);
      return;
    }
    const type = response.headers.get("content-type") ?? "";
    if (response.status !== 200 || !/^text\/event-stream\b/i.test(type)) {
      this.#fail(false);
      return;
    }
    if (this.#readyState === CLOSED) return;
    this.#readyState = OPEN;
    this.dispatchEvent(new Event("open"));
    let buffer = "";
    let data = "";
    let eventType = "";
    try {
      for await (const text of response.body.pipeThrough(new TextDecoderStream())) {
        buffer += text;
        const lines = buffer.split(/\r\n|\r|\n/);
        buffer = lines.pop();
        for (const line of lines) {
          if (line === "") {
            if (data !== "") {
              const event = new MessageEvent(eventType || "message", {
                data: data.slice(0, -1),
                lastEventId: this.#lastEventId,
                origin: new URL(this.#url).origin,
              });
              this.dispatchEvent(event);
            }
            data = "";
            eventType = "";
            continue;
          }
          if (line.startsWith(":")) continue;
          const colon = line.indexOf(":");
          const field = colon === -1 ? line : line.slice(0, colon);
          let value = colon === -1 ? "" : line.slice(colon + 1);
          if (value.startsWith(" ")) value = value.slice(1);
          if (field === "data") data += value + "\n";
          else if (field === "event") eventType = value;
          else if (field === "id" && !value.includes("\0")) this.#lastEventId = value;
          else if (field === "retry" && /^\d+$/.test(value)) this.#reconnectMs = Number(value);
        }
        if (this.#readyState === CLOSED) return;
      }
    } catch {
      // The stream failed; reconnect below.
    }
    this.#fail(true);
  }

  get [Symbol.toStringTag]() {
    return "EventSource";
  }
}
for (const [name, value] of [["CONNECTING", CONNECTING], ["OPEN", OPEN], ["CLOSED", CLOSED]]) {
  Object.defineProperty(EventSource, name, { value, enumerable: true });
  Object.defineProperty(EventSource.prototype, name, { value, enumerable: true });
}
for (const e of ["open", "message", "error"]) defineEventHandler(EventSource.prototype, e);
