// Fixes to the URLPattern library (shipped minified) as it is bundled.
export default [
  {
    // Group names are read by code point, so astral letters belong to them.
    file: "urlpattern-polyfill/dist/urlpattern.js",
    why: "astral code points in group names",
    find: "let i=e.substr(s,1);if(s===n+1&&Re.test(i)||s!==n+1&&Ee.test(i)){f+=e[s++];continue}break}",
    replace:
      "let i=String.fromCodePoint(e.codePointAt(s));if(s===n+1&&Re.test(i)||s!==n+1&&Ee.test(i)){f+=i,s+=i.length;continue}break}",
  },
  {
    // A hostname goes through the URL parser's hostname state: tabs and
    // newlines drop out and "/", "?", "#" or "\" end it. The setter leaves a
    // URL unchanged on failure, so two URLs with different hosts tell.
    file: "urlpattern-polyfill/dist/urlpattern.js",
    why: "hostnames cut as the URL parser cuts them",
    find: 'if(/[\\t\\n\\r #%/:<>?@[\\]^\\\\|]/g.test(e))throw new TypeError(`Invalid hostname \'${e}\'`);let t=new URL("https://example.com");return t.hostname=e,t.hostname}',
    replace:
      'let t=new URL("https://a.invalid"),u=new URL("https://b.invalid");if(t.hostname=e,u.hostname=e,t.hostname!==u.hostname)throw new TypeError(`Invalid hostname \'${e}\'`);return t.hostname}',
  },
  {
    // A port goes through the URL parser's port state: the digits before
    // anything else count. The default port of the protocol is dropped after.
    file: "urlpattern-polyfill/dist/urlpattern.js",
    why: "ports read as the URL parser reads them",
    find: 'function G(e){if(e===""||/^[0-9]*$/.test(e)&&parseInt(e)<=65535)return e;throw new TypeError(`Invalid port \'${e}\'.`)}',
    replace:
      'function G(e){if(e==="")return e;let t=new URL("x://h:1"),u=new URL("x://h:2");if(t.port=e,u.port=e,t.port!==u.port)throw new TypeError(`Invalid port \'${e}\'.`);return t.port}',
  },
  {
    file: "urlpattern-polyfill/dist/urlpattern.js",
    why: "default port after reading the port",
    find: 'function le(e,t,r){return z(t)===e&&(e=""),r||e===""?e:G(e)}',
    replace: 'function le(e,t,r){return z(t)===e&&(e=""),r||e===""?e:(e=G(e),z(t)===e?"":e)}',
  },
];
