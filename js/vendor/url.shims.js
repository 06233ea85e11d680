// UTF-8 coding for the URL parser. The URL module is evaluated before the
// web globals exist, so it carries its own minimal coder.
export class TextEncoder {
  encode(input = "") {
    const s = String(input);
    const out = [];
    for (let i = 0; i < s.length; i++) {
      let c = s.charCodeAt(i);
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
        const d = s.charCodeAt(i + 1);
        if (d >= 0xdc00 && d <= 0xdfff) {
          c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
          i++;
        }
      }
      if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
      if (c < 0x80) out.push(c);
      else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
      else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    }
    return new Uint8Array(out);
  }
}

export class TextDecoder {
  // Invalid sequences become U+FFFD per maximal subpart, as the Encoding
  // standard's UTF-8 decoder does.
  decode(input) {
    const b = input instanceof Uint8Array ? input : new Uint8Array(input ?? []);
    const n = b.length;
    let s = "";
    let i = 0;
    while (i < n) {
      const c = b[i++];
      if (c < 0x80) { s += String.fromCharCode(c); continue; }
      let need = 0, cp = 0, lo = 0x80, hi = 0xbf;
      if (c >= 0xc2 && c <= 0xdf) { need = 1; cp = c & 0x1f; }
      else if (c >= 0xe0 && c <= 0xef) { need = 2; cp = c & 0x0f; if (c === 0xe0) lo = 0xa0; if (c === 0xed) hi = 0x9f; }
      else if (c >= 0xf0 && c <= 0xf4) { need = 3; cp = c & 0x07; if (c === 0xf0) lo = 0x90; if (c === 0xf4) hi = 0x8f; }
      else { s += "\ufffd"; continue; }
      let ok = true;
      for (let k = 0; k < need; k++) {
        const d = b[i];
        if (i >= n || d < lo || d > hi) { ok = false; break; }
        lo = 0x80; hi = 0xbf;
        cp = (cp << 6) | (d & 0x3f);
        i++;
      }
      s += ok ? String.fromCodePoint(cp) : "\ufffd";
    }
    return s;
  }
}
