// FormData and its multipart/form-data and urlencoded encodings.
import { customInspect, inspectAs } from "ext:kelp_web/infra.js";
import { Blob, File } from "ext:kelp_web/file.js";
import { PlatformObject } from "ext:kelp_web/platform_object.js";

const kEntries = Symbol("entries");

function entryValue(value, filename) {
  if (value instanceof Blob) {
    if (!(value instanceof File) || filename !== undefined) {
      return new File([value], filename !== undefined ? String(filename) : (value.name ?? "blob"), {
        type: value.type,
        lastModified: value.lastModified,
      });
    }
    return value;
  }
  return String(value);
}

export class FormData extends PlatformObject {
  constructor(form = undefined) {
    super();
    if (form !== undefined) throw new TypeError("FormData from a form element is not supported");
    this[kEntries] = [];
  }

  append(name, value, filename = undefined) {
    this[kEntries].push([String(name), entryValue(value, filename)]);
  }

  delete(name) {
    name = String(name);
    this[kEntries] = this[kEntries].filter(([n]) => n !== name);
  }

  get(name) {
    name = String(name);
    return this[kEntries].find(([n]) => n === name)?.[1] ?? null;
  }

  getAll(name) {
    name = String(name);
    return this[kEntries].filter(([n]) => n === name).map(([, v]) => v);
  }

  has(name) {
    name = String(name);
    return this[kEntries].some(([n]) => n === name);
  }

  set(name, value, filename = undefined) {
    name = String(name);
    const entry = [name, entryValue(value, filename)];
    const i = this[kEntries].findIndex(([n]) => n === name);
    if (i === -1) {
      this[kEntries].push(entry);
    } else {
      this[kEntries][i] = entry;
      this[kEntries] = this[kEntries].filter(([n], j) => n !== name || j === i);
    }
  }

  *entries() {
    yield* this[kEntries].map(([n, v]) => [n, v]);
  }

  *keys() {
    for (const [n] of this[kEntries]) yield n;
  }

  *values() {
    for (const [, v] of this[kEntries]) yield v;
  }

  forEach(callback, thisArg = undefined) {
    for (const [n, v] of this[kEntries]) callback.call(thisArg, v, n, this);
  }

  [Symbol.iterator]() {
    return this.entries();
  }

  get [Symbol.toStringTag]() {
    return "FormData";
  }

  [customInspect]() {
    return inspectAs("FormData", Object.fromEntries(this[kEntries]));
  }
}

function escapeName(s) {
  return s.replace(/\n/g, "%0A").replace(/\r/g, "%0D").replace(/"/g, "%22");
}

// The multipart body as a Blob and its boundary.
export function encodeMultipart(formData) {
  const boundary = `----KelpFormBoundary${Array.from(crypto.getRandomValues(new Uint8Array(12)),
    (b) => b.toString(16).padStart(2, "0")).join("")}`;
  const parts = [];
  for (const [name, value] of formData[kEntries]) {
    if (typeof value === "string") {
      parts.push(`--${boundary}\r\nContent-Disposition: form-data; name="${escapeName(name)}"\r\n\r\n` +
        `${value.replace(/\r(?!\n)|(?<!\r)\n/g, "\r\n")}\r\n`);
    } else {
      parts.push(`--${boundary}\r\nContent-Disposition: form-data; name="${escapeName(name)}"; ` +
        `filename="${escapeName(value.name)}"\r\nContent-Type: ${value.type || "application/octet-stream"}\r\n\r\n`);
      parts.push(value);
      parts.push("\r\n");
    }
  }
  parts.push(`--${boundary}--\r\n`);
  return { blob: new Blob(parts), boundary };
}

function parseHeaderParams(line) {
  const params = {};
  for (const m of line.matchAll(/;\s*([^=;\s]+)="((?:[^"\\]|\\.)*)"/g)) params[m[1].toLowerCase()] = m[2];
  return params;
}

// Parses a multipart/form-data body.
export function parseMultipart(bytes, boundary) {
  const form = new FormData();
  const text = Array.from(bytes, (b) => String.fromCharCode(b)).join("");
  const delimiter = `--${boundary}`;
  const sections = text.split(delimiter);
  if (sections.length < 2) throw new TypeError("Body can not be decoded as form data");
  for (const section of sections.slice(1)) {
    if (section.startsWith("--")) break;
    const headerEnd = section.indexOf("\r\n\r\n");
    if (headerEnd === -1) throw new TypeError("Body can not be decoded as form data");
    const headers = section.slice(2, headerEnd).split("\r\n");
    let body = section.slice(headerEnd + 4);
    if (body.endsWith("\r\n")) body = body.slice(0, -2);
    let disposition = "";
    let type = "";
    for (const h of headers) {
      const colon = h.indexOf(":");
      const name = h.slice(0, colon).trim().toLowerCase();
      const value = h.slice(colon + 1).trim();
      if (name === "content-disposition") disposition = value;
      else if (name === "content-type") type = value;
    }
    const params = parseHeaderParams(disposition);
    if (params.name === undefined) throw new TypeError("Body can not be decoded as form data");
    const raw = Uint8Array.from(body, (c) => c.charCodeAt(0));
    if (params.filename !== undefined) {
      form.append(params.name, new File([raw], params.filename, { type }));
    } else {
      form.append(params.name, new TextDecoder().decode(raw));
    }
  }
  return form;
}

export function formDataEntries(formData) {
  return formData[kEntries];
}
