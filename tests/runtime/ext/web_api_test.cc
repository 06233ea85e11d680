// Behaviour of the web APIs the area modules install, as a table of
// scripts and the text each must produce.
#include <gtest/gtest.h>

#include "runtime/ext/web_runtime_support.h"

namespace kelp::runtime {
namespace {

using ApiCase = testing::WebCase;

// Runs a table of short scripts against the web APIs and compares the text each one produces with
// the text written beside it. A row travels from the table through GoogleTest's parameter
// generator into a single parameterised test, which builds a runtime, evaluates the row's code as
// the body of an async function, drives the event loop until the result is in, and compares
// strings. Rows share no runtime, so a row cannot lean on globals left by another. New behaviour
// is covered by adding a row; the fixture itself holds no state.
class WebApi : public ::testing::TestWithParam<ApiCase> {};

// A row's code must hand back its answer with `return`, because it becomes the body of an async
// function, and it may use `await`. The result goes through `String(v)`, so numbers and booleans
// match as text: a `desiredSize` of -1 is expected as "-1". A row about an exception returns the
// error's name from its `catch`. If nothing throws, such a row falls off the end and yields
// "undefined", which differs from the expected text, so a missing exception still fails the test.
// An uncaught rejection gives "ERR: " and the first line of the stack.
TEST_P(WebApi, ProducesExpectedText) {
  // A new runtime for each row keeps global state apart. PerformanceMarks, for instance, expects
  // exactly 2 entries of type `mark`, a count that marks left by an earlier row would raise. It
  // also keeps unfinished work from crossing over: WriterDesiredSize leaves a `write` whose
  // promise never settles. `rt` is a unique_ptr local to the test, so the runtime is destroyed
  // when the row ends, pass or fail. No options are passed, so each row runs with the default
  // extension options; a case that needs other options, such as a base URL, has no place in this
  // table.
  auto rt = testing::make_web_runtime();
  // This has to be the fatal ASSERT form, since the next line dereferences `rt`. ASSERT_NE returns
  // from the test body on a null pointer, whereas EXPECT_NE would record the failure and carry on
  // into the dereference. The row is then reported as a failed setup and not as a wrong result,
  // and the remaining rows still run, each with its own attempt at building a runtime.
  ASSERT_NE(rt, nullptr);
  // eval_async returns a std::string, so this compares characters even though `expected` is a
  // `const char*`. The match is exact, including separators and case. A syntax error in a row
  // comes back at once as "ERR:" text. Otherwise the call returns when the runtime is idle and the
  // result is set, or with "LOOP: " text if the loop fails or is still busy after two minutes.
  // Rows that depend on timers must wait for them inside the script: TimerOrdering sleeps 40 ms,
  // longer than its latest logged timer at 20 ms, so its log is complete before it is joined.
  EXPECT_EQ(testing::eval_async(*rt, GetParam().code), GetParam().expected);
}

// Adjacent literals join with nothing between them, so each JavaScript statement needs its own
// semicolon or space at the seam, and a `//` comment would swallow the rest of the script. Escapes
// pass through C++ first: `\\\\d` reaches the script as `\\d` and the pattern as `\d`. Expected
// counts follow from the data. BackPressureStopsPulls queues 10-byte chunks against a mark of 25:
// after three pulls 30 bytes wait, so pulling stops; one read leaves 20, which allows a fourth,
// giving "3 4". AesGcmRoundTripAndTamper gets 22 from 6 bytes of text plus a 16-byte tag.
const ApiCase kCases[] = {
    // URL parsing and serialisation.
    {"UrlNormalises", "return new URL('HTTPS://Ex.COM:443/a/./b/../c d?q=ä#f').href",
     "https://ex.com/a/c%20d?q=%C3%A4#f"},
    {"UrlIdnaAndBase", "const u = new URL('../x', 'http://bücher.example/a/b'); return u.host + u.pathname",
     "xn--bcher-kva.example/x"},
    {"UrlInvalidThrows", "try { new URL('not a url'); } catch (e) { return e.name + ' ' + URL.canParse('http://a'); }",
     "TypeError true"},
    {"SearchParams", "const p = new URLSearchParams('a=1&b=x%20y&a=2'); p.append('c', 'é&'); p.sort();"
                     "return p.getAll('a').join('+') + ' ' + p", "1+2 a=1&a=2&b=x+y&c=%C3%A9%26"},
    {"UrlPattern", "const p = new URLPattern({ pathname: '/users/:id(\\\\d+)' });"
                   "return p.test('https://x.dev/users/42') + ' ' + p.test('https://x.dev/users/me') + ' ' +"
                   "p.exec('https://x.dev/users/42').pathname.groups.id", "true false 42"},

    // Text encoding.
    {"EncodeDecodeRoundTrip", "const s = 'grüße, 世界 😀'; const b = new TextEncoder().encode(s);"
                              "return b.length + ' ' + (new TextDecoder().decode(b) === s)", "20 true"},
    {"EncodeIntoStopsAtWholeCharacters", "const r = new TextEncoder().encodeInto('a😀', new Uint8Array(4));"
                                         "return r.read + ',' + r.written", "1,1"},
    {"DecodeInvalidReplacesOrThrows",
     "const bad = new Uint8Array([0x61, 0xe2, 0x82, 0x62, 0xff]);"
     "let fatal; try { new TextDecoder('utf-8', { fatal: true }).decode(bad); } catch (e) { fatal = e.name; }"
     "return new TextDecoder().decode(bad).replace(/\ufffd/g, '?') + ' ' + fatal", "a?b? TypeError"},
    {"DecodeStreamingSplitsCharacters", "const d = new TextDecoder(); const b = new TextEncoder().encode('\\ufeffé😀');"
                                        "let s = ''; for (const x of b) s += d.decode(new Uint8Array([x]), { stream: true });"
                                        "return s + d.decode() + '|' + s.length", "é😀|3"},
    {"DecodeLatin1AndUtf16", "return new TextDecoder('latin1').decode(new Uint8Array([0xe9, 0x80])) +"
                             "new TextDecoder('utf-16le').decode(new Uint8Array([0x41, 0, 0x3d, 0xd8, 0, 0xde]))",
     "é€A😀"},
    {"TextStreams", "const s = new Blob(['héllo']).stream().pipeThrough(new TextDecoderStream())"
                    ".pipeThrough(new TextEncoderStream()).pipeThrough(new TextDecoderStream());"
                    "let out = ''; for await (const c of s) out += c; return out", "héllo"},
    {"Base64", "let e; try { atob('***'); } catch (x) { e = x.name; } return btoa('\\xff\\x00a') + ' ' + atob(' YW Jj ') + ' ' + e",
     "/wBh abc InvalidCharacterError"},

    // Structured clone.
    {"CloneMapDateTypedArrays",
     "const src = { m: new Map([['d', new Date(5)]]), s: new Set([1]), u: new Float64Array([1.5]), r: /x/g };"
     "src.self = src; const c = structuredClone(src);"
     "return [c.m.get('d').getTime(), c.s.has(1), c.u[0], c.u instanceof Float64Array, c.r.flags, c.self === c,"
     "c !== src].join()", "5,true,1.5,true,g,true,true"},
    {"CloneRejectsFunctions", "try { structuredClone({ f() {} }); } catch (e) { return e instanceof DOMException && e.name; }",
     "DataCloneError"},
    {"CloneTransferDetaches", "const b = new Uint8Array([1, 2]).buffer; const c = structuredClone(b, { transfer: [b] });"
                              "return b.byteLength + ' ' + new Uint8Array(c)[1]", "0 2"},

    // Streams: piping and back-pressure.
    {"PipeThroughTransform", "const out = []; await new ReadableStream({ start(c) { c.enqueue('a'); c.enqueue('b'); c.close(); } })"
                             ".pipeThrough(new TransformStream({ transform(ch, c) { c.enqueue(ch.toUpperCase()); } }))"
                             ".pipeTo(new WritableStream({ write(ch) { out.push(ch); } })); return out.join()", "A,B"},
    {"BackPressureStopsPulls",
     "let pulls = 0; const rs = new ReadableStream({ pull(c) { pulls++; c.enqueue(new Uint8Array(10)); } },"
     "new ByteLengthQueuingStrategy({ highWaterMark: 25 }));"
     "await new Promise((r) => setTimeout(r, 5)); const before = pulls; const reader = rs.getReader(); await reader.read();"
     "await new Promise((r) => setTimeout(r, 5)); return before + ' ' + pulls", "3 4"},
    {"WriterDesiredSize", "const ws = new WritableStream({ write() { return new Promise(() => {}); } },"
                          "new CountQueuingStrategy({ highWaterMark: 2 })); const w = ws.getWriter();"
                          "w.write(1); w.write(2); w.write(3); return w.desiredSize", "-1"},

    // Timers and abort signals.
    {"TimerOrdering", "const log = []; setTimeout(() => log.push('t20'), 20); setTimeout(() => log.push('t0'));"
                      "setImmediate(() => log.push('imm')); setTimeout(() => log.push('t5'), 5);"
                      "clearTimeout(setTimeout(() => log.push('never'), 1)); Promise.resolve().then(() => log.push('micro'));"
                      "let ticks = 0; const i = setInterval(() => { if (++ticks === 2) clearInterval(i); }, 1);"
                      "await new Promise((r) => setTimeout(r, 40)); return log.join() + ' ' + ticks", "micro,t0,imm,t5,t20 2"},
    {"AbortSignalTimeout", "const s = AbortSignal.timeout(5); const early = s.aborted; await new Promise((r) => setTimeout(r, 20));"
                           "return early + ' ' + s.aborted + ' ' + s.reason.name", "false true TimeoutError"},
    {"AbortSignalAny", "const a = new AbortController(); const b = new AbortController(); const s = AbortSignal.any([a.signal, b.signal]);"
                       "let fired = 0; s.onabort = () => fired++; b.abort('why'); a.abort('late'); return s.reason + ' ' + fired",
     "why 1"},
    {"AbortSignalTimeoutDoesNotHoldTheLoop", "AbortSignal.timeout(100000); return 'done'", "done"},

    // Events.
    {"ListenerOptions", "const t = new EventTarget(); const log = []; const c = new AbortController();"
                        "t.addEventListener('x', () => log.push('once'), { once: true });"
                        "t.addEventListener('x', (e) => { log.push('stop'); e.stopImmediatePropagation(); });"
                        "t.addEventListener('x', () => log.push('never'));"
                        "t.addEventListener('y', () => log.push('y'), { signal: c.signal }); c.abort();"
                        "t.dispatchEvent(new Event('x')); t.dispatchEvent(new Event('x')); t.dispatchEvent(new Event('y'));"
                        "return log.join()", "once,stop,stop"},
    {"CancelableEvent", "const t = new EventTarget(); t.addEventListener('x', (e) => e.preventDefault());"
                        "return t.dispatchEvent(new Event('x', { cancelable: true })) + ' ' + t.dispatchEvent(new Event('x'))",
     "false true"},
    {"DomException", "const e = new DOMException('m', 'NotFoundError');"
                     "return [e.name, e.message, e.code, e instanceof Error, DOMException.ABORT_ERR].join()",
     "NotFoundError,m,8,true,20"},

    // Blobs, files, compression.
    {"BlobSliceAndText", "const b = new Blob(['héllo', new Uint8Array([33])], { type: 'Text/Plain' });"
                         "return b.size + ' ' + b.type + ' ' + await b.slice(1, -1).text()", "7 text/plain éllo"},
    {"FileReaderDataUrl", "const r = new FileReader(); r.readAsDataURL(new File(['hi'], 'a.txt', { type: 'text/plain' }));"
                          "await new Promise((ok) => r.onload = ok); return r.result", "data:text/plain;base64,aGk="},
    {"CompressionRoundTrips", "const text = 'kelp '.repeat(1000); const out = [];"
                              "for (const f of ['gzip', 'deflate', 'deflate-raw']) {"
                              "  const z = new Blob([text]).stream().pipeThrough(new CompressionStream(f));"
                              "  const packed = await new Response(z).arrayBuffer();"
                              "  const back = await new Response(new Blob([packed]).stream().pipeThrough(new DecompressionStream(f))).text();"
                              "  out.push(packed.byteLength < 100 && back === text); }"
                              "return out.join()", "true,true,true"},
    {"TruncatedGzipFails", "const z = await new Response(new Blob(['abc']).stream().pipeThrough(new CompressionStream('gzip'))).bytes();"
                           "try { await new Response(new Blob([z.slice(0, 8)]).stream().pipeThrough(new DecompressionStream('gzip'))).text(); }"
                           "catch (e) { return e.name; }", "TypeError"},

    // Fetch classes and data: URLs.
    {"HeadersNormalise", "const h = new Headers({ 'X-B': ' 2 ', 'x-a': '1' }); h.append('x-b', '3');"
                         "return [...h].map(([k, v]) => k + '=' + v).join('&')", "x-a=1&x-b=2, 3"},
    {"RequestGetWithBodyThrows", "try { new Request('http://a/', { body: 'x' }); } catch (e) { return e.name; }", "TypeError"},
    {"ResponseBodies", "const r = Response.json({ a: 1 }, { status: 201 });"
                       "return r.status + ' ' + r.headers.get('content-type') + ' ' + (await r.clone().json()).a + ' ' + await r.text()",
     "201 application/json 1 {\"a\":1}"},
    {"FormDataMultipartRoundTrip", "const f = new FormData(); f.append('a', 'x'); f.append('file', new Blob(['bytes']), 'b.bin');"
                                   "const back = await new Response(f).formData();"
                                   "return back.get('a') + ' ' + back.get('file').name + ' ' + await back.get('file').text()",
     "x b.bin bytes"},
    {"FetchDataUrl", "const r = await fetch('data:text/plain;base64,aGVsbG8='); return r.headers.get('content-type') + ' ' + await r.text()",
     "text/plain hello"},
    {"WasmCompilesAndStreams",
     // A module exporting ans() returning 42.
     "const bytes = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 127, 3, 2, 1, 0,"
     "7, 7, 1, 3, 97, 110, 115, 0, 0, 10, 6, 1, 4, 0, 65, 42, 11]);"
     "const wasm = (type) => new Response(bytes, { headers: { 'content-type': type } });"
     "const { instance } = await WebAssembly.instantiateStreaming(Promise.resolve(wasm('application/wasm')));"
     "const plain = await WebAssembly.instantiate(bytes);"
     "const mod = await WebAssembly.compileStreaming(wasm('application/wasm'));"
     "let bad; try { await WebAssembly.compileStreaming(wasm('text/plain')); } catch (e) { bad = e.name; }"
     "let broken; try { await WebAssembly.compileStreaming(new Response(bytes.slice(0, 12),"
     "  { headers: { 'content-type': 'application/wasm' } })); } catch (e) { broken = e.name; }"
     "return [instance.exports.ans(), plain.instance.exports.ans(), WebAssembly.Module.exports(mod)[0].name, bad, broken].join()",
     "42,42,ans,TypeError,CompileError"},
    {"FetchUnknownScheme", "try { await fetch('gopher://x/'); } catch (e) { return e.name; }", "TypeError"},

    // Crypto.
    {"DigestVectors",
     "const hex = (b) => Array.from(new Uint8Array(b), (x) => x.toString(16).padStart(2, '0')).join('');"
     "const abc = new TextEncoder().encode('abc'); const out = [];"
     "for (const h of ['SHA-1', 'SHA-256', 'SHA-384', 'SHA-512']) out.push(hex(await crypto.subtle.digest(h, abc)).slice(0, 16));"
     "return out.join()", "a9993e364706816a,ba7816bf8f01cfea,cb00753f45a35e8b,ddaf35a193617aba"},
    {"HmacSignVerify",
     "const k = await crypto.subtle.importKey('raw', new TextEncoder().encode('key'), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign', 'verify']);"
     "const data = new TextEncoder().encode('The quick brown fox jumps over the lazy dog'); const sig = await crypto.subtle.sign('HMAC', k, data);"
     "return new Uint8Array(sig)[0].toString(16) + ' ' + await crypto.subtle.verify('HMAC', k, sig, data) + ' ' +"
     "await crypto.subtle.verify('HMAC', k, sig, new Uint8Array(1))", "f7 true false"},
    {"AesGcmRoundTripAndTamper",
     "const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, true, ['encrypt', 'decrypt']);"
     "const iv = crypto.getRandomValues(new Uint8Array(12)); const ct = await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, new TextEncoder().encode('secret'));"
     "const pt = new TextDecoder().decode(await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, key, ct));"
     "const bad = new Uint8Array(ct); bad[0] ^= 1; let err; try { await crypto.subtle.decrypt({ name: 'AES-GCM', iv }, key, bad); } catch (e) { err = e.name; }"
     "return ct.byteLength + ' ' + pt + ' ' + err", "22 secret OperationError"},
    {"UnsupportedAlgorithmRejects", "try { await crypto.subtle.generateKey({ name: 'RSA-PSS' }, true, ['sign']); } catch (e) { return e.name; }",
     "NotSupportedError"},
    {"RandomValues", "const u = crypto.randomUUID(); let q; try { crypto.getRandomValues(new Uint8Array(65537)); } catch (e) { q = e.name; }"
                     "return /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(u) + ' ' + q",
     "true QuotaExceededError"},

    // Performance, messaging, image data.
    {"PerformanceMarks", "performance.mark('a', { startTime: 1 }); performance.mark('b', { startTime: 4 });"
                         "const m = performance.measure('ab', 'a', 'b'); return m.duration + ' ' + performance.getEntriesByType('mark').length",
     "3 2"},
    {"MessageChannelDelivers", "const { port1, port2 } = new MessageChannel(); const got = new Promise((r) => port2.onmessage = (e) => r(e.data));"
                               "const sent = { n: [1] }; port1.postMessage(sent); sent.n[0] = 2; return (await got).n[0]", "1"},
    {"BroadcastChannelReachesOthers", "const a = new BroadcastChannel('c'); const b = new BroadcastChannel('c'); const got = [];"
                                      "a.onmessage = (e) => got.push('a:' + e.data.v); const done = new Promise((r) => b.onmessage = (e) => { got.push('b:' + e.data.v); r(); });"
                                      "a.postMessage({ v: 1 }); await done; a.close(); b.close(); return got.join()", "b:1"},
    {"ImageData", "const d = new ImageData(2, 3); let e; try { new ImageData(new Uint8ClampedArray(5), 1); } catch (x) { e = x.name; }"
                  "return d.data.length + ' ' + e", "24 InvalidStateError"},
};

INSTANTIATE_TEST_SUITE_P(Table, WebApi, ::testing::ValuesIn(kCases), testing::web_case_name);

}  // namespace
}  // namespace kelp::runtime
