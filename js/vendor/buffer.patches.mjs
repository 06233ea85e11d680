// Fixes to the Buffer library as it is bundled: the "base64url" encoding,
// UTF-8 decoding as the platform's TextDecoder does it, and Node's error
// codes.
export default [
  {
    // Node's codes for the plain errors the library throws; its own coded
    // errors keep theirs.
    file: "buffer/index.js",
    why: "error codes",
    find: `'use strict'\n`,
    replace: `'use strict'

function codedError (Base, codeOf) {
  return class extends Base {
    constructor (message) {
      super(message)
      if (!('code' in this)) {
        Object.defineProperty(this, 'code', { value: codeOf(String(message)), writable: true, configurable: true })
      }
    }
  }
}
const TypeError = codedError(globalThis.TypeError,
  (m) => m.startsWith('Unknown encoding') ? 'ERR_UNKNOWN_ENCODING' : 'ERR_INVALID_ARG_TYPE')
const RangeError = codedError(globalThis.RangeError, (m) => /outside (of )?buffer bounds/.test(m)
  ? 'ERR_BUFFER_OUT_OF_BOUNDS'
  : m.includes('must be a multiple of') ? 'ERR_INVALID_BUFFER_SIZE' : 'ERR_OUT_OF_RANGE')
`,
  },
  {
    // One U+FFFD per maximal invalid subpart, so a truncated sequence at the
    // end gives one, as Node does. The byte order mark stays.
    file: "buffer/index.js",
    why: "UTF-8 decoding",
    find: `function utf8Slice (buf, start, end) {\n`,
    replace: `let utf8Decoder = null
function utf8Slice (buf, start, end) {
  utf8Decoder ??= new TextDecoder('utf-8', { ignoreBOM: true })
  return utf8Decoder.decode(buf.subarray(start, Math.min(buf.length, end)))
}

function utf8SliceReplaced (buf, start, end) {
`,
  },
  {
    file: "buffer/index.js",
    why: "base64url is an encoding",
    find: `    case 'base64':\n    case 'ucs2':\n`,
    replace: `    case 'base64':\n    case 'base64url':\n    case 'ucs2':\n`,
  },
  {
    // Decoding takes either alphabet, as Node's does.
    file: "buffer/index.js",
    why: "base64url length",
    find: `      case 'base64':\n        return base64ToBytes(string).length\n`,
    replace: `      case 'base64':\n      case 'base64url':\n        return base64ToBytes(string).length\n`,
  },
  {
    file: "buffer/index.js",
    why: "base64url decoding",
    find: `      case 'base64':\n        // Warning: maxLength not taken into account in base64Write\n`,
    replace: `      case 'base64':\n      case 'base64url':\n        // Warning: maxLength not taken into account in base64Write\n`,
  },
  {
    file: "buffer/index.js",
    why: "base64url encoding",
    find: `      case 'base64':\n        return base64Slice(this, start, end)\n`,
    replace: `      case 'base64':\n        return base64Slice(this, start, end)\n
      case 'base64url':
        return base64Slice(this, start, end).replace(/[+/=]/g, (c) => c === '+' ? '-' : c === '/' ? '_' : '')\n`,
  },
];
