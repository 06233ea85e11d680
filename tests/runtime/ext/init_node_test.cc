// The Node fallback module: globals it installs, the node: module objects and
// the import wrapper.
#include <gtest/gtest.h>

#include <optional>

#include "runtime/ext/node/node_extension.h"
#include "runtime/ext/web_runtime_support.h"

namespace kelp::runtime::ext::node {
namespace {

using testing::eval;
using testing::eval_async;

// The web platform, then optionally a module that runs first, then the Node
// extension and the fallback module.
std::unique_ptr<Runtime> node_runtime(std::optional<std::string> before = std::nullopt) {
  auto list = testing::web_platform_extension_list(default_extension_options());
  if (before) {
    // The source becomes the entry module of an extension listed ahead of the Node ones, so the
    // globals it plants exist by the time the fallback module looks for them.
    Extension pre;
    pre.name = "pre";
    pre.modules = {{"ext:pre/pre.js", *before}};
    pre.entry_module = "ext:pre/pre.js";
    list.push_back(std::move(pre));
  }
  list.push_back(node_extension(default_resolver_state()));
  list.push_back(init_node_extension());
  return testing::make_runtime(std::move(list));
}

// `code` is a JavaScript expression and `expected` is its String() form, or "ERR: " and the
// message if it throws.
struct Case {
  const char* code;
  const char* expected;
};

void expect_all(Runtime& rt, std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    // The code lands inside String(...), so it has to be a single expression; cases that need
    // statements wrap them in a function they call at once. String() joins arrays with commas,
    // nested ones included, so [1, [2, 3]] reads "1,2,3". m('path') is short for
    // __nodeModules.get('node:path'). Cases share one runtime, so globals and files left by one
    // are visible to those after it.
    EXPECT_EQ(eval(rt, std::string("(() => { const m = (n) => __nodeModules.get('node:' + n); try { return String(") +
                           c.code + "); } catch (e) { return 'ERR: ' + e.message; } })()"),
              c.expected)
        << c.code;
  }
}

class InitNode : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a new runtime, so changes to globals or process.env do not reach the next
    // test.
    rt_ = node_runtime();
    ASSERT_TRUE(rt_);
  }
  std::unique_ptr<Runtime> rt_;
};

TEST_F(InitNode, InstallsFallbackGlobals) {
  // Buffer contents are compared as decimal bytes: 'hé' gives 104,195,169 because é takes two
  // bytes in UTF-8, and both 'aGk=' in base64 and the text "hi" are 104,105. The last case joins
  // two results in one string: 7,7,7 from alloc with a fill value, then false, since a plain
  // Uint8Array does not count as a Buffer. The key list pins the order in which the modules are
  // registered as well as their names.
  expect_all(
      *rt_,
      {
          {"[typeof process, process.platform, process.argv, Object.keys(process.env).length]", "object,linux,node,1"},
          {"process.cwd() === Kelp.cwd()", "true"},
          {"global === globalThis && m('process') === process", "true"},
          {"[...__nodeModules.keys()].join(' ')",
           "node:process node:fs node:fs/promises node:path node:crypto node:util node:os node:buffer "
           "node:events node:stream node:url node:querystring node:timers node:assert"},
          {"m('buffer').Buffer === Buffer && m('fs/promises') === m('fs').promises", "true"},
          {"m('stream').Stream === m('events').EventEmitter && m('url').URL === URL", "true"},
          {"Buffer.from('hé').join()", "104,195,169"},
          {"Buffer.from('aGk=', 'base64').join() + '|' + Buffer.from('ff00', 'hex').join()", "104,105|255,0"},
          {"Buffer.alloc(3, 7).join() + Buffer.isBuffer(new Uint8Array(1))", "7,7,7false"},
      });
  // Arguments after the callback are handed to it, so the promise resolves with 'ticked'.
  EXPECT_EQ(eval_async(*rt_, "return await new Promise((r) => process.nextTick(r, 'ticked'))"), "ticked");
}

// The platform's Node layer provides a real Buffer and a process object
// libraries can probe, which the node: modules capture.
TEST_F(InitNode, PlatformBufferAndProcess) {
  expect_all(*rt_,
             {
                 {"[typeof Buffer, m('buffer').Buffer === Buffer, Buffer.from('x') instanceof Uint8Array]",
                  "function,true,true"},
                 {"Buffer.from('hi').toString('base64') + ' ' + Buffer.from('aGk=', 'base64').toString()", "aGk= hi"},
                 {"Buffer.concat([Buffer.from('a'), Buffer.from('bc')]).toString('hex')", "616263"},
                 {"[Buffer.byteLength('h\u00e9'), Buffer.from('ab').equals(Buffer.from('ab')),"
                  " Buffer.from([0, 0, 1, 2]).readUInt32BE(0)]",
                  "3,true,258"},
                 {"[process.version.startsWith('v'), typeof process.versions.node, process.env.NODE_ENV !== undefined,"
                  " m('process') === process]",
                  "true,string,true,true"},
                 {"(() => { const t = process.hrtime(); const d = process.hrtime(t);"
                  " return [t.length, d[0] >= 0, d[1] >= 0, typeof process.hrtime.bigint()]; })()",
                  "2,true,true,bigint"},
                 {"(() => { const f = () => {}; return [process.on('exit', f) === process,"
                  " process.off('exit', f) === process, process.once('x', f) === process,"
                  " process.removeListener('x', f) === process]; })()",
                  "true,true,true,true"},
                 {"process.emitWarning('careful')", "undefined"},
                 {"(() => { process.env.N = 5; Object.defineProperty(process.env, 'D', { value: true,"
                  " enumerable: true, configurable: true, writable: true }); const r = [typeof process.env.N,"
                  " process.env.N, process.env.D, 'N' in process.env]; delete process.env.N;"
                  " return [...r, 'N' in process.env]; })()",
                  "string,5,true,true,false"},
                 {"(() => { try { process.nextTick(1); } catch (e) { return e.name + ' ' + e.code; } })()",
                  "TypeError ERR_INVALID_ARG_TYPE"},
             });
}

// Buffer's encodings and errors as Node has them.
TEST_F(InitNode, BufferEncodingsAndErrorCodes) {
  // Bytes fb ff 3e split into the 6-bit groups 62, 63, 60, 62, which base64url writes as -_8-.
  // Decoding takes either alphabet under either name, and three characters carry 18 bits, so they
  // yield two bytes. escape() keeps the decoded text visible as ASCII: e2 82 with its third byte
  // missing becomes one %uFFFD, also when the end argument of toString cuts the sequence. For
  // errors the name, the code and the real class are all compared: 300 exceeds a byte, 3 bytes
  // cannot be swapped in pairs, and offset 4 is one past the end of 4 bytes.
  expect_all(
      *rt_,
      {
          {"[Buffer.from([0xfb, 0xff, 0x3e]).toString('base64url'), Buffer.from('-_8-', 'base64url').join(' '),"
           " Buffer.from('+/8', 'base64url').join(' '), Buffer.from('-_8', 'base64').join(' '),"
           " Buffer.byteLength('aGk', 'base64url'), Buffer.isEncoding('base64url'),"
           " Buffer.alloc(3).fill('AQID', 'base64url').join(' ')]",
           "-_8-,251 255 62,251 255,251 255,2,true,1 2 3"},
          // One U+FFFD per truncated or invalid sequence; a byte order mark stays.
          {"[[0x61, 0xe2, 0x82], [0xf0, 0x9f, 0x98], [0xe2, 0x82, 0x61, 0xff], [0xef, 0xbb, 0xbf, 0x41]]"
           ".map((b) => escape(Buffer.from(b).toString())).join(' ') + ' ' + escape(Buffer.from([0x61, 0xe2, 0x82, 0x61])"
           ".toString('utf8', 0, 3))",
           "a%uFFFD %uFFFD %uFFFDa%uFFFD %uFEFFA a%uFFFD"},
          {"[() => Buffer.from(5), () => Buffer.alloc(-1), () => Buffer.from('x').toString('nope'),"
           " () => Buffer.from('x', 'nope'), () => Buffer.alloc(4).writeUInt8(300, 0), () => Buffer.alloc(3).swap16(),"
           " () => Buffer.from(new ArrayBuffer(2), 5), () => Buffer.alloc(4).readUInt8(4),"
           " () => Buffer.concat([1])].map((f) => { try { f(); return 'none'; }"
           " catch (e) { return `${e.name}:${e.code}:${e instanceof (e.name === 'TypeError' ? TypeError : RangeError)}`; } })"
           ".join(' ')",
           "TypeError:ERR_INVALID_ARG_TYPE:true RangeError:ERR_OUT_OF_RANGE:true TypeError:ERR_UNKNOWN_ENCODING:true "
           "TypeError:ERR_UNKNOWN_ENCODING:true RangeError:ERR_OUT_OF_RANGE:true RangeError:ERR_INVALID_BUFFER_SIZE:true "
           "RangeError:ERR_BUFFER_OUT_OF_BOUNDS:true RangeError:ERR_OUT_OF_RANGE:true TypeError:ERR_INVALID_ARG_TYPE:true"},
      });
}

// process.nextTick callbacks run before promise callbacks, as Node orders
// them: after each task, and after each microtask checkpoint that queued
// more.
TEST_F(InitNode, NextTickRunsBeforePromiseCallbacks) {
  // In the second case the first tick gets 't' and '1', logs t1 and queues t2, which still runs
  // ahead of the waiting promise. In the third the tick is queued from inside a promise callback,
  // so it waits until the promise callbacks are used up: p1, p2, then tick. In the fourth both
  // timers are due together, yet the ticks and promises of the first are finished before the
  // second one fires.
  const Case cases[] = {
      {"Promise.resolve().then(() => log('promise1')); Promise.resolve().then(() => log('micro'));"
       "process.nextTick(() => log('tick1')); process.nextTick(() => log('tick2')); log('sync');",
       "sync,tick1,tick2,promise1,micro"},
      {"Promise.resolve().then(() => log('p')); process.nextTick((a, b) => { log(a + b);"
       " process.nextTick(() => log('t2')); }, 't', '1');",
       "t1,t2,p"},
      {"Promise.resolve().then(() => { process.nextTick(() => log('tick')); Promise.resolve().then(() => log('p2'));"
       " log('p1'); });",
       "p1,p2,tick"},
      {"setTimeout(() => { Promise.resolve().then(() => log('p')); process.nextTick(() => log('t')); }, 0);"
       "setTimeout(() => log('next task'), 0);",
       "t,p,next task"},
      // A throwing tick is reported; the ticks after it still run first.
      {"addEventListener('error', (e) => { e.preventDefault(); log('caught ' + e.error.message); });"
       "Promise.resolve().then(() => log('p')); process.nextTick(() => { throw new Error('boom'); });"
       "process.nextTick(() => log('after'));",
       "caught boom,after,p"},
  };
  for (const auto& c : cases) {
    // Each case gets its own `order` array inside the evaluated function body. The 5 ms timer
    // gives the queued ticks, promises and 0 ms timers time to run before the order is read. The
    // pieces are simply concatenated, so the code of each case must end with a semicolon.
    EXPECT_EQ(eval_async(*rt_, std::string("const order = []; const log = (x) => order.push(x);") + c.code +
                                   "await new Promise((r) => setTimeout(r, 5)); return order.join()"),
              c.expected)
        << c.code;
  }
}

TEST(InitNodePlatform, LeavesExistingGlobalsAlone) {
  auto rt = node_runtime(
      "globalThis.process = { mine: 1 }; globalThis.Buffer = { b: 1 }; globalThis.global = 'g';"
      "globalThis.__nodeModules = 'taken';");
  ASSERT_TRUE(rt);
  // __nodeModules is a plain string in this runtime, so expect_all, whose m() calls get() on it,
  // cannot be used here.
  EXPECT_EQ(eval(*rt, "[process.mine, Buffer.b, global, __nodeModules].join()"), "1,1,g,taken");
}

// join drops empty segments and collapses repeated slashes. In resolve an absolute segment
// discards what stands before it, so 'x', '/y', 'z' gives /y/z, while purely relative input stays
// relative and no input gives /. extname looks at the last dot only and ignores a leading one, so
// .bashrc has no extension.
TEST_F(InitNode, Path) {
  // relative compares whole segments after normalising. /a/b/c to /a/d shares only /a, so two
  // steps go up before d. '/ab/../abc' becomes /abc, which shares no segment with /ab although the
  // text starts alike, hence ../abc. A relative argument is taken from the working directory, as
  // the Kelp.cwd() case shows.
  expect_all(
      *rt_, {
                {"m('path').join('a', '', '/b//c')", "a/b/c"},
                {"m('path').resolve('x', '/y', 'z')", "/y/z"},
                {"m('path').resolve('a', 'b')", "a/b"},
                {"m('path').resolve()", "/"},
                {"m('path').dirname('file.txt') + ' ' + m('path').dirname('/a/b/c')", "/ /a/b"},
                {"m('path').basename('/a/b.js', '.js') + ' ' + m('path').basename('/a/b.js')", "b b.js"},
                {"m('path').extname('.bashrc') + '|' + m('path').extname('a.tar.gz')", "|.gz"},
                {"m('path').relative('/a/b/c', '/a/d')", "../../d"},
                {"m('path').relative('/a/b', '/a/b/c/d.js')", "c/d.js"},
                {"m('path').relative('/ab', '/ab/../abc')", "../abc"},
                {"m('path').relative('/a/b', '/a/b')", ""},
                {"m('path').relative('src', 'src/x') + ' ' + m('path').relative(Kelp.cwd(), 'lib/a.js')", "x lib/a.js"},
                {"[m('path').isAbsolute('/a'), m('path').isAbsolute('a'), m('path').sep, m('path').delimiter]",
                 "true,false,/,:"},
                {"'relative' in m('path').posix || 'isAbsolute' in m('path').posix", "false"},
            });
}

// The hex digests of 'abc' are the published test values for these algorithms, so a stub with
// output of the right length would fail. Feeding 'a' and then 'bc' must equal hashing 'abc' at
// once, and algorithm names ignore case.
TEST_F(InitNode, CreateHashComputesRealDigests) {
  // A string given to update() is decoded with the encoding passed beside it. A latin1 digest has
  // one character per byte: 32 for SHA-256, the first being 0xba. Without an encoding digest()
  // returns bytes. It finishes the hash, so a second call throws. 70000 random bytes is more than
  // the 65536 that Web Crypto's getRandomValues accepts in one call.
  expect_all(*rt_,
             {
                 {"m('crypto').createHash('md5').update('abc').digest('hex')", "900150983cd24fb0d6963f7d28e17f72"},
                 {"m('crypto').createHash('sha1').update('a').update('bc').digest('hex')",
                  "a9993e364706816aba3e25717850c26c9cd0d89d"},
                 {"m('crypto').createHash('SHA256').update(new TextEncoder().encode('abc')).digest('base64')",
                  "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
                 {"m('crypto').createHash('sha256').update('_-_-', 'base64url').digest('base64url')",
                  "AH2azboixb03mjyg5EMvOUVsmgo71wKkMIr-f4X4mQY"},
                 {"m('crypto').createHash('sha512').update('abc').digest('hex')",
                  "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
                  "454d4423643ce80e2a9ac94fa54ca49f"},
                 {"(() => { const s = m('crypto').createHash('sha256').update('abc').digest('latin1');"
                  " return [s.length, s.charCodeAt(0).toString(16)]; })()",
                  "32,ba"},
                 {"(() => { const d = m('crypto').createHash('md5').update('').digest();"
                  " return [d instanceof Uint8Array, d.length, d[0].toString(16)]; })()",
                  "true,16,d4"},
                 {"m('crypto').createHash('sha3-999')", "ERR: Digest method not supported"},
                 {"(() => { const h = m('crypto').createHash('md5'); h.digest(); h.digest(); })()",
                  "ERR: Digest already called"},
                 {"m('crypto').randomBytes(70000).length", "70000"},
                 {"/^[0-9a-f-]{36}$/.test(m('crypto').randomUUID())", "true"},
             });
}

TEST_F(InitNode, FsKeepsBytesAndText) {
  // The path is kept on globalThis because each evaluation has its own function scope. ASSERT
  // stops the test if there is no directory, as everything below builds paths from `dir`.
  ASSERT_EQ(eval_async(*rt_, "globalThis.dir = await Kelp.makeTempDir({ prefix: 'kelp-node-' }); return 'ok'"), "ok");
  // The order of the cases matters: later ones read b.bin and t.txt as written by earlier ones.
  // The bytes ff 00 c3 are not valid UTF-8, so passing them through text on the way in or out
  // would change them. Without an encoding readFileSync returns bytes, with one a string. The
  // temporary path differs on each run and is replaced by <d> before the message is compared.
  expect_all(
      *rt_,
      {
          {"m('fs').writeFileSync(dir + '/b.bin', new Uint8Array([0xff, 0, 0xc3]))", "undefined"},
          {"m('fs').readFileSync(dir + '/b.bin').join()", "255,0,195"},
          {"m('fs').readFileSync(dir + '/b.bin', { encoding: 'hex' })", "ff00c3"},
          {"(m('fs').writeFileSync(dir + '/t.txt', 'héllo'), m('fs').readFileSync(dir + '/t.txt', 'utf8'))", "héllo"},
          {"m('fs').readFileSync(dir + '/t.txt') instanceof Uint8Array", "true"},
          {"[m('fs').existsSync(dir + '/t.txt'), m('fs').existsSync(dir + '/none')]", "true,false"},
          {"(() => { try { m('fs').readFileSync(dir + '/none', 'utf8') } catch (e) {"
           " return e.message.replaceAll(dir, '<d>') } })()",
           "Cannot read file <d>/none: No such file or directory (os error 2): readfile '<d>/none'"},
          {"m('fs').readFileSync(dir + '/t.txt', 'ebcdic')", "ERR: Unknown encoding: ebcdic"},
      });
  // Covers the promise and the callback forms. The callback gets the error first and the data
  // second, and the encoding may be left out, as in the call for the missing file. 'async' read
  // without an encoding is 5 bytes.
  EXPECT_EQ(eval_async(*rt_,
                       "const fs = __nodeModules.get('node:fs');"
                       "await fs.promises.writeFile(dir + '/p.txt', 'async');"
                       "const bytes = await fs.promises.readFile(dir + '/p.txt');"
                       "const text = await new Promise((r) => fs.readFile(dir + '/p.txt', 'utf8', (e, t) => r(t)));"
                       "const err = await new Promise((r) => fs.readFile(dir + '/none', (e) => r(e.name)));"
                       "return [bytes.length, text, err].join()"),
            "5,async,NotFound");
  // The EXPECT checks above do not stop the test, so the directory is removed even after a
  // mismatch.
  eval_async(*rt_, "await Kelp.remove(dir, { recursive: true })");
}

// format leaves a directive without an argument as it stands, and with no arguments at all '100%%'
// comes back unchanged. inspect prints indented JSON, and depth: 0 does not shorten it. In
// querystring.parse the last of several equal keys wins, so a is "3", and stringify writes a space
// as +. assert.equal takes the actual value first, hence "Expected 2, got 1".
TEST_F(InitNode, UtilOsAndSmallModules) {
  // The emitter case swaps console.error for a recorder and puts it back before returning.
  // Emitting 1 runs f, the thrower and g in the order they were added: the error is reported,
  // neither stopping g nor reaching the caller of emit. After off() the second round lacks f2.
  // emit returns true when there were listeners and false for 'y', which has none.
  expect_all(
      *rt_,
      {
          {"m('util').format('%s=%d %s', 'x', 5)", "x=5 %s"},
          {"m('util').format('100%%')", "100%%"},
          {"m('util').format('%j %j', {a: 1}, (() => { const o = {}; o.o = o; return o; })())", "{\"a\":1} [Circular]"},
          {"m('util').inspect({a: [1]}, { depth: 0 })", "{\n  \"a\": [\n    1\n  ]\n}"},
          {"typeof m('os').cpus() + m('os').endianness() + JSON.stringify(m('os').EOL)", "numberLE\"\\n\""},
          {"[m('os').platform(), m('os').arch(), m('os').tmpdir() !== '']", "linux,x64,true"},
          {"JSON.stringify(m('querystring').parse('a=1&b=2&a=3'))", "{\"a\":\"3\",\"b\":\"2\"}"},
          {"m('querystring').stringify({ q: 'a b', n: 1 })", "q=a+b&n=1"},
          {"m('assert').equal(1, 2)", "ERR: Expected 2, got 1"},
          {"m('assert').ok(0)", "ERR: Assertion failed"},
          {"m('assert').deepEqual({ a: [1] }, { a: [1] })", "undefined"},
          {"m('assert').deepEqual([1], [2], 'differs')", "ERR: differs"},
          {"(() => { const E = m('events').EventEmitter; const e = new E(); const seen = [];"
           " const report = console.error; console.error = (label, err) => seen.push(label + err.message);"
           " const f = (x) => seen.push('f' + x); e.on('x', f).on('x', () => { throw new Error('boom'); })"
           ".on('x', (x) => seen.push('g' + x)); const first = e.emit('x', 1); e.off('x', f);"
           " e.emit('x', 2); console.error = report; return [first, e.emit('y'), seen]; })()",
           "true,false,f1,EventEmitter error:boom,g1,EventEmitter error:boom,g2"},
      });
  // promisify adds a callback after the given arguments. cb(null, 42) resolves with 42 and
  // cb(error) rejects with that error; q() is called without arguments, so the callback is its
  // first parameter.
  EXPECT_EQ(eval_async(*rt_,
                       "const p = __nodeModules.get('node:util').promisify((a, cb) => cb(null, a * 2));"
                       "const q = __nodeModules.get('node:util').promisify((cb) => cb(new Error('no')));"
                       "return [await p(21), await q().catch((e) => e.message)].join()"),
            "42,no");
}

TEST(InitNodeImport, WrapsAnExistingImportFunction) {
  // Both globals have to exist before the fallback module runs: it wraps the import function it
  // finds and appends failures to import_errors. The planted function rejects every specifier.
  auto rt = node_runtime(
      "globalThis.__kelp_runtime_state = { import_errors: [] };"
      "globalThis.import = async (s) => { throw new Error('no such module ' + s); };");
  ASSERT_TRUE(rt);
  // Since the planted function would reject node:path too, getting a module proves the wrapper
  // answered from __nodeModules. The result offers the module as default and its members by name.
  // For x:y the caller sees the message with a prefix, while the record keeps the original text.
  // It sits at index 0, so the successful import left no record.
  EXPECT_EQ(eval_async(*rt,
                       "const p = await globalThis.import('node:path');"
                       "const failed = await globalThis.import('x:y').catch((e) => e.message);"
                       "const rec = __kelp_runtime_state.import_errors[0];"
                       "return [p.default === __nodeModules.get('node:path'), p.join === p.default.join,"
                       " failed, rec.specifier, rec.error, typeof rec.timestamp].join('|')"),
            "true|true|Failed to import x:y: no such module x:y|x:y|no such module x:y|number");
}

}  // namespace
}  // namespace kelp::runtime::ext::node
