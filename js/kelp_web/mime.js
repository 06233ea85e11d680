// MIME type parsing and serialisation.
import { isHttpToken, trimHttpWhitespace } from "ext:kelp_web/infra.js";

// { type, subtype, parameters: Map } or null.
export function parseMimeType(input) {
  const s = trimHttpWhitespace(String(input));
  const slash = s.indexOf("/");
  if (slash <= 0) return null;
  const type = s.slice(0, slash).toLowerCase();
  let rest = s.slice(slash + 1);
  const semi = rest.indexOf(";");
  const subtype = trimHttpWhitespace(semi === -1 ? rest : rest.slice(0, semi)).toLowerCase();
  if (!isHttpToken(type) || !isHttpToken(subtype)) return null;
  const parameters = new Map();
  rest = semi === -1 ? "" : rest.slice(semi + 1);
  for (const part of rest.split(";")) {
    const eq = part.indexOf("=");
    if (eq === -1) continue;
    const name = part.slice(0, eq).replace(/^[\t\n\r ]+/, "").toLowerCase();
    let value = part.slice(eq + 1);
    if (value.startsWith('"')) {
      const end = value.indexOf('"', 1);
      value = end === -1 ? value.slice(1) : value.slice(1, end);
    } else {
      value = trimHttpWhitespace(value);
    }
    if (name !== "" && isHttpToken(name) && !parameters.has(name)) parameters.set(name, value);
  }
  return { type, subtype, parameters };
}

export function essence(mime) {
  return `${mime.type}/${mime.subtype}`;
}

export function serializeMimeType(mime) {
  let out = essence(mime);
  for (const [k, v] of mime.parameters) {
    out += `;${k}=`;
    out += v === "" || !isHttpToken(v) ? `"${v.replace(/(["\\])/g, "\\$1")}"` : v;
  }
  return out;
}
