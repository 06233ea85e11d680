// Web platform behaviour at the edges libraries rely on: cloning platform
// objects, legacy and streaming text decoding, Headers, AbortSignal.any,
// timer delays, URL user info and argument checks. A table of scripts and
// the text each must produce.
#include <gtest/gtest.h>

#include "runtime/ext/web_runtime_support.h"

namespace kelp::runtime {
namespace {

// Helpers every case may use: code points of a string in hex, and the name
// of what a call throws ("ok" when it does not).
constexpr const char* kPrelude =
    "const cps = (s) => [...s].map((c) => c.codePointAt(0).toString(16)).join(' ');"
    "const attempt = (f) => { try { f(); return 'ok'; } catch (e) { return e.name; } };";

// The fixture holds no state of its own. It gives the suite a name that TEST_P and the
// instantiation at the end must share, and ties it to WebCase, so GetParam() yields one row of
// kCases. Rows stay independent because googletest builds a new fixture per test and the body
// starts its own runtime. A row that needs two objects to interact, such as the pair of
// BroadcastChannels named 't', therefore has to create both within its own script.
class WebSemantics : public ::testing::TestWithParam<testing::WebCase> {};

// Each script is written as the body of an async function: it uses bare `return` and `await`, and
// only the returned text is compared. Values are mostly joined in the script, so one string covers
// several checks and a mismatch shows which position differs. In AbortAnyFlattensAndOrdersEvents
// each listener appends its index. The source fires first, then the dependents in creation order,
// giving 01234; signals that forwarded the abort along the chain depth first would reach s4 before
// s3 and give 01243.
TEST_P(WebSemantics, ProducesExpectedText) {
  // A new runtime for each row keeps globals, open channels and pending timers of one script away
  // from the next. The timer row relies on its promises all resolving: 2 ** 31 milliseconds taken
  // literally would be almost 25 days, so a delay that is not cut down shows up as a test that
  // does not finish. That row sorts the indices before joining because it checks that every
  // callback ran, not in which order.
  auto rt = testing::make_web_runtime();
  // This has to be ASSERT rather than EXPECT: the next line dereferences the pointer, and only
  // ASSERT leaves the test when it is null.
  ASSERT_NE(rt, nullptr);
  // The prelude and the script are joined without a newline and share one scope, so a row must not
  // declare its own top-level `cps` or `attempt`; a second `const` of that name is a syntax error.
  // The adjacent literals of a row are joined the same way, so a `//` comment inside a script
  // would swallow everything after it. Non-ASCII results such as the é of
  // HeadersTakeByteStringsAndObjects are compared byte for byte, so this source has to stay in
  // UTF-8.
  EXPECT_EQ(testing::eval_async(*rt, std::string(kPrelude) + GetParam().code), GetParam().expected);
}

// In `expected`, join() turns null, undefined and '' into empty fields.
// Utf8StreamingReleasesInvalidBytes: f0 is held back (empty); 8f cannot follow f0, so both become
// fffd; e2 82 is held, and ac completes 20ac; ed a0 would start a surrogate, so it gives two fffd
// at once and the last flush is empty. FatalErrorEndsTheStream: the held 41 pairs with 00, the
// second 00 is left over and throws, and the next 41 00 decodes as 41 only if that leftover was
// dropped. HeadersIterateLive: the iterator stands at index 1 when b is added, so it goes on with
// b, then the changed c.
const testing::WebCase kCases[] = {
    // Structured cloning of platform objects.
    {"CloneBlobAndFile",
     "const b = structuredClone(new Blob(['x'], { type: 'text/plain' }));"
     "const f = structuredClone(new File(['ab'], 'n.txt', { type: 'a/b', lastModified: 5 }));"
     "return [b instanceof Blob, b.size, b.type, await b.text(), f instanceof File, f.name, f.lastModified, f.type,"
     " await f.text()].join()",
     "true,1,text/plain,x,true,n.txt,5,a/b,ab"},
    {"CloneImageDataAndDomException",
     "const d = new ImageData(1, 2); d.data[0] = 9; const c = structuredClone(d);"
     "const e = structuredClone(new DOMException('m', 'NotFoundError'));"
     "return [c instanceof ImageData, c.width, c.height, c.data[0], c.data !== d.data, e instanceof DOMException,"
     " e.name, e.message, e.code].join()",
     "true,1,2,9,true,true,NotFoundError,m,8"},
    {"CloneKeepsIdentityOfPlatformObjects",
     "const b = new Blob(['q']); const o = structuredClone({ a: b, b, list: [b] });"
     "return [o.a === o.b, o.list[0] === o.a, o.a instanceof Blob].join()",
     "true,true,true"},
    {"CloneRefusesOtherPlatformObjects",
     "return [new Response('x'), new Request('http://a/'), new Headers(), new URL('http://a/'), new EventTarget(),"
     " new AbortController().signal].map((v) => { try { structuredClone(v); return 'cloned'; }"
     " catch (e) { return e instanceof DOMException && e.name; } }).join()",
     "DataCloneError,DataCloneError,DataCloneError,DataCloneError,DataCloneError,DataCloneError"},
    {"DomExceptionIsStillAnError",
     "const e = new DOMException('m', 'AbortError');"
     "return [e instanceof Error, Object.prototype.toString.call(e), e.stack.split('\\n')[0], String(e),"
     " attempt(() => Object.getOwnPropertyDescriptor(DOMException.prototype, 'name').get.call({}))].join('|')",
     "true|[object DOMException]|AbortError: m|AbortError: m|TypeError"},
    {"PortsAndBroadcastCarryPlatformObjects",
     "const { port1, port2 } = new MessageChannel(); const got = new Promise((r) => port2.onmessage = (e) => r(e.data));"
     "port1.postMessage({ f: new File(['z'], 'f') }); const d = await got; port1.close();"
     "const a = new BroadcastChannel('t'); const b = new BroadcastChannel('t');"
     "const heard = new Promise((r) => b.onmessage = (e) => r(e.data)); a.postMessage(new Blob(['w']));"
     "const blob = await heard; a.close(); b.close();"
     "return d.f.name + await d.f.text() + (blob instanceof Blob) + await blob.text()",
     "fztruew"},

    // Text decoding.
    {"DecoderKnowsLegacyLabels",
     "return ['iso-8859-2', 'windows-1251', 'shift_jis', 'GBK', 'big5', 'euc-kr', 'x-user-defined', ' \\tlatin2\\n',"
     " 'csshiftjis', 'koi8-r'].map((l) => new TextDecoder(l).encoding).join()",
     "iso-8859-2,windows-1251,shift_jis,gbk,big5,euc-kr,x-user-defined,iso-8859-2,shift_jis,koi8-r"},
    {"DecoderRefusesUnknownAndReplacementLabels",
     "return ['\\u00a0utf-8', 'utf-8\\u00a0', '\\vutf-8', 'replacement', 'iso-2022-kr', 'utf-7', '']"
     ".map((l) => attempt(() => new TextDecoder(l))).join()",
     "RangeError,RangeError,RangeError,RangeError,RangeError,RangeError,RangeError"},
    {"DecoderDecodesLegacyEncodings",
     "const d = (l, ...b) => new TextDecoder(l).decode(Uint8Array.from(b));"
     "return [d('iso-8859-2', 0xa1, 0xb1), d('windows-1251', 0xcf, 0xf0), d('shift_jis', 0x82, 0xa0, 0x93, 0xfa),"
     " d('gbk', 0xc4, 0xe3), d('euc-kr', 0xb0, 0xa1), d('big5', 0xa4, 0x40), d('windows-1252', 0x80, 0x81)].map(cps).join()",
     "104 105,41f 440,3042 65e5,4f60,ac00,4e00,20ac 81"},
    {"LegacyDecodingFatalAndStreaming",
     "const sj = new TextDecoder('shift_jis');"
     "const parts = [sj.decode(Uint8Array.of(0x82), { stream: true }), sj.decode(Uint8Array.of(0xa0))];"
     "return [attempt(() => new TextDecoder('shift_jis', { fatal: true }).decode(Uint8Array.of(0x82))),"
     " attempt(() => new TextDecoder('windows-1253', { fatal: true }).decode(Uint8Array.of(0xaa))),"
     " cps(new TextDecoder('windows-1253').decode(Uint8Array.of(0xaa))), JSON.stringify(parts[0]), cps(parts[1])].join()",
     "TypeError,TypeError,fffd,\"\",3042"},
    {"Utf16StreamingKeepsSurrogatePairs",
     "const le = new TextDecoder('utf-16le'); const be = new TextDecoder('utf-16be');"
     "const a = le.decode(Uint8Array.of(0x3d, 0xd8), { stream: true }) + le.decode(Uint8Array.of(0, 0xde));"
     "const b = be.decode(Uint8Array.of(0xd8), { stream: true }) + be.decode(Uint8Array.of(0x3d, 0xde), { stream: true })"
     " + be.decode(Uint8Array.of(0));"
     "return [cps(a), cps(b), cps(new TextDecoder('utf-16le').decode(Uint8Array.of(0x3d, 0xd8)))].join()",
     "1f600,1f600,fffd"},
    {"Utf8StreamingReleasesInvalidBytes",
     "const d = new TextDecoder(); const out = [d.decode(Uint8Array.of(0xf0), { stream: true }),"
     " d.decode(Uint8Array.of(0x8f), { stream: true }), d.decode(Uint8Array.of(0xe2, 0x82), { stream: true }),"
     " d.decode(Uint8Array.of(0xac)), d.decode(Uint8Array.of(0xed, 0xa0), { stream: true }), d.decode()];"
     "return out.map(cps).join('|')",
     "|fffd fffd||20ac|fffd fffd|"},
    {"FatalErrorEndsTheStream",
     "const d = new TextDecoder('utf-16le', { fatal: true }); const odd = Uint8Array.of(0x41);"
     "return [JSON.stringify(d.decode(odd, { stream: true })), attempt(() => d.decode(Uint8Array.of(0, 0))),"
     " cps(d.decode(Uint8Array.of(0x41, 0), { stream: true }))].join()",
     "\"\",TypeError,41"},
    {"DecoderStreamRefusesNonBufferChunks",
     "const results = []; for (const chunk of ['abc', undefined, 5]) { const s = new TextDecoderStream();"
     " s.readable.getReader().read().catch(() => {});"
     " results.push(await s.writable.getWriter().write(chunk).then(() => 'ok', (e) => e.name)); } return results.join()",
     "TypeError,TypeError,TypeError"},

    // Headers.
    {"HeadersTakeByteStringsAndObjects",
     "return [attempt(() => new Headers({ a: '\\u0100' })), attempt(() => new Headers([['a', 'x\\u20acy']])),"
     " attempt(() => new Headers().set('a', '\\u0100')), attempt(() => new Headers(null)), attempt(() => new Headers(5)),"
     " new Headers({ a: '\\u00e9' }).get('a'), attempt(() => new Headers(undefined))].join()",
     "TypeError,TypeError,TypeError,TypeError,TypeError,é,ok"},
    {"HeadersIterateLive",
     "const h = new Headers({ a: '1', c: '3' }); const it = h.entries(); const first = it.next().value.join('=');"
     "h.append('b', '2'); h.set('c', '9'); const rest = [...it].map((p) => p.join('=')).join();"
     "const proto = Object.getPrototypeOf(it);"
     "return [first, rest, Object.prototype.toString.call(it), Object.getPrototypeOf(proto) ==="
     " Object.getPrototypeOf(Object.getPrototypeOf([][Symbol.iterator]())), h[Symbol.iterator] === h.entries,"
     " [...h.keys()].join(''), proto === Object.getPrototypeOf(h.values())].join('|')",
     "a=1|b=2,c=9|[object Headers Iterator]|true|true|abc|true"},
    {"HeadersInitUsesCustomIterator",
     "const h = new Headers({ z: '0' }); h[Symbol.iterator] = function* () { yield ['x', 'y']; };"
     "const copy = new Headers(h);"
     "return [copy.get('x'), copy.has('z'), new Headers({ [Symbol.iterator]: function* () { yield ['k', 'v']; } }).get('k')].join()",
     "y,false,v"},

    // AbortSignal and listener options.
    {"AbortAnyFlattensAndOrdersEvents",
     "const c = new AbortController(); const s1 = AbortSignal.any([c.signal]); const s2 = AbortSignal.any([s1]);"
     "const s3 = AbortSignal.any([c.signal]); const s4 = AbortSignal.any([s2]); let order = '';"
     "[c.signal, s1, s2, s3, s4].forEach((s, i) => s.addEventListener('abort', () => order += i)); c.abort();"
     "return order",
     "01234"},
    {"AbortAnyMarksDependentsFirst",
     "const c = new AbortController(); const s1 = AbortSignal.any([c.signal]); let seen;"
     "c.signal.addEventListener('abort', () => { seen = [s1.aborted, AbortSignal.any([s1]).aborted,"
     " AbortSignal.any([c.signal]).aborted].join(); });"
     "c.abort('why'); return seen + ',' + s1.reason",
     "true,true,true,why"},
    {"AbortSignalChecksItsReceiver",
     "const get = (k) => Object.getOwnPropertyDescriptor(AbortSignal.prototype, k).get;"
     "return [attempt(() => get('aborted').call({})), attempt(() => get('reason').call(new EventTarget())),"
     " attempt(() => AbortSignal.prototype.throwIfAborted.call({})), attempt(() => AbortSignal.any([{}]))].join()",
     "TypeError,TypeError,TypeError,TypeError"},
    {"ListenerSignalMustBeAbortSignal",
     "const t = new EventTarget();"
     "return [null, {}, 1, undefined].map((signal) => attempt(() => t.addEventListener('x', () => {}, { signal }))).join()"
     " + '|' + attempt(() => t.addEventListener('x', null, { signal: null }))"
     " + attempt(() => t.addEventListener('x', null, { signal: undefined }))",
     "TypeError,TypeError,TypeError,ok|TypeErrorok"},
    {"SearchParamsRecordReachesBrandChecks",
     "return [attempt(() => new URLSearchParams(DOMException.prototype)),"
     " attempt(() => new URLSearchParams(Object.create(DOMException.prototype)))].join()",
     "TypeError,ok"},

    // Timers whose delay is out of range run soon.
    {"OutOfRangeDelaysRunAsOneMillisecond",
     "const got = [];"
     "await Promise.all([2 ** 32, 2 ** 31, -5, NaN, Infinity, 'x'].map((d, i) => new Promise((r) => setTimeout(() => {"
     " got.push(i); r(); }, d))));"
     "return got.sort().join()",
     "0,1,2,3,4,5"},

    // URL user info with astral characters.
    {"UrlUserInfoWithAstralCharacters",
     "const u = new URL('http://a\\u{1F600}b:p\\u{1F600}q@h/');"
     "return [new URL('http://\\u{1F600}x@host/').href, u.username, u.password].join(' ')",
     "http://%F0%9F%98%80x@host/ a%F0%9F%98%80b p%F0%9F%98%80q"},
    // Hosts already in punycode are kept; Unicode ones are encoded, and the
    // result parses back to itself, also where fetch checks its URL.
    {"UrlPunycodeHostsRoundTrip",
     "const hosts = ['xn--nxasmq6b.com', 'xn--fa-hia.de', 'XN--BCHER-KVA.example', 'faß.de', 'bücher.example'];"
     "return hosts.map((h) => { const u = new URL(`http://${h}/p`);"
     " return [u.host, new URL(u.href).host === u.host, new Request(u.href).url === u.href].join(); })"
     ".join(' ') + ' ' + [attempt(() => new URL('http://xn--a.ß/')), attempt(() => new Request('http://xn--a.ß/'))]",
     "xn--nxasmq6b.com,true,true xn--fa-hia.de,true,true xn--bcher-kva.example,true,true "
     "xn--fa-hia.de,true,true xn--bcher-kva.example,true,true TypeError,TypeError"},
    {"UrlKeepsItsInterface",
     "const u = new URL('http://a/b?c=1#d'); u.pathname = '/x'; u.searchParams.append('e', '2');"
     "return [u.href, u instanceof URL, Object.prototype.toString.call(u), JSON.stringify(u), String(URL.parse('nope')),"
     " URL.parse('/y', u).href, URL.canParse('http://x'), attempt(() => new URL()),"
     " attempt(() => Object.getOwnPropertyDescriptor(URL.prototype, 'href').get.call({}))].join('|')",
     "http://a/x?c=1&e=2#d|true|[object URL]|\"http://a/x?c=1&e=2#d\"|null|http://a/y|true|TypeError|TypeError"},

    // Blob and File arguments.
    {"FileChecksOptionsAndKeepsParameterCase",
     "return [123, 'x', true].map((o) => attempt(() => new File(['b'], 'n', o))).join() + '|' +"
     " attempt(() => new Blob([], 7)) + '|' + new File([], 'n', { type: 'Text/Plain;charset=UTF-8' }).type + '|' +"
     " new Blob([], { type: 'Text/Plain;charset=UTF-8' }).type",
     "TypeError,TypeError,TypeError|TypeError|text/plain;charset=UTF-8|text/plain;charset=utf-8"},
};

// One test is registered per row, so a new row needs no further wiring. googletest appends what
// web_case_name returns to the test name, and it requires those suffixes to be unique and made of
// letters, digits and underscores; two rows that yield the same name stop the test program at
// start-up. The prefix Table comes first in the full name, which matters when filtering, as in
// Table/WebSemantics.*.
INSTANTIATE_TEST_SUITE_P(Table, WebSemantics, ::testing::ValuesIn(kCases), testing::web_case_name);

}  // namespace
}  // namespace kelp::runtime
