// The Cache API: CacheStorage bookkeeping, the matching rules of Cache, the
// responses it refuses, and add/addAll through fetch.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <string>
#include <thread>

#include "runtime/ext/web_runtime_support.h"

namespace kelp::runtime {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using testing::eval_async;

// Runs small async scripts against the Cache API and compares their results as text. Each case is
// a function body handed to eval_async, so its constants stay local, while caches and globalThis
// properties persist in the runtime. Cases in one table therefore build on each other and depend
// on their order. The add and addAll cases fetch from a small HTTP server that runs on its own
// thread inside the test process.
struct Case {
  const char* name;
  const char* code;
  const char* expected;
};

// A returned array arrives joined by commas, with undefined as an empty string: an undefined match
// followed by status 201 reads ",201".
void run_cases(Runtime& rt, std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(eval_async(rt, c.code), c.expected) << c.name;
}

TEST(CacheApi, CacheStorageNamesAndCaches) {
  auto rt = testing::make_web_runtime();
  ASSERT_NE(rt, nullptr);
  // The order matters here. The delete case removes cache 'a', made by the first case and filled
  // by the second, so its second delete answers false, only 'b' is left, and the final match finds
  // nothing.
  run_cases(*rt, {
      {"open, has, keys",
       "const a = await caches.open('a'); await caches.open('b'); await caches.open('a');"
       "return [a instanceof Cache, caches instanceof CacheStorage, await caches.has('a'), await caches.has('c'),"
       "(await caches.keys()).join('|')]",
       "true,true,true,false,a|b"},
      {"open answers the same entries",
       "await (await caches.open('a')).put('http://x.test/p', new Response('body'));"
       "return (await (await caches.open('a')).match('http://x.test/p')).text()",
       "body"},
      {"delete", "return [await caches.delete('a'), await caches.delete('a'), (await caches.keys()).join('|'),"
                 "await caches.match('http://x.test/p')]",
       "true,false,b,"},
      {"match over caches and by name",
       "await (await caches.open('b')).put('http://x.test/q', new Response('in b'));"
       "return [await (await caches.match('http://x.test/q')).text(),"
       "await caches.match('http://x.test/q', { cacheName: 'zz' })]",
       "in b,"},
      {"constructors are closed",
       "const r = []; for (const C of [Cache, CacheStorage]) { try { new C(); r.push('made'); } catch (e) { r.push(e.name); } }"
       "return r",
       "TypeError,TypeError"},
  });
}

TEST(CacheApi, MatchingRules) {
  auto rt = testing::make_web_runtime();
  ASSERT_NE(rt, nullptr);
  // The cache is kept on globalThis because a constant declared here would be gone by the next
  // eval_async call.
  EXPECT_EQ(eval_async(*rt,
                       "globalThis.c = await caches.open('m');"
                       "await c.put('http://x.test/a?v=1', new Response('a1', { status: 201, statusText: 'Made',"
                       "  headers: { 'x-k': 'v' } }));"
                       "await c.put(new Request('http://x.test/lang', { headers: { 'accept-language': 'en' } }),"
                       "  new Response('en', { headers: { vary: 'Accept-Language' } }));"
                       "return 'ready'"),
            "ready");
  // The two entries from the setup are used by all these cases. Putting a?v=1 again changes its
  // body from a1 to a2 but leaves the count at 2. The first delete then ignores the search part
  // and removes that entry, so the exact delete finds nothing and one key, the lang entry,
  // remains. Looking up lang by bare URL needs ignoreVary, since such a request lacks the stored
  // accept-language value.
  run_cases(*rt, {
      {"exact url, fresh response each time",
       "const r = await c.match('http://x.test/a?v=1'); const again = await c.match('http://x.test/a?v=1');"
       "return [r.status, r.statusText, r.headers.get('x-k'), await r.text(), await again.text()]",
       "201,Made,v,a1,a1"},
      {"fragment is ignored", "return (await c.match('http://x.test/a?v=1#frag')).status", "201"},
      {"search matters unless ignored",
       "return [await c.match('http://x.test/a'), (await c.match('http://x.test/a', { ignoreSearch: true })).status]",
       ",201"},
      {"method must be GET unless ignored",
       "const post = new Request('http://x.test/a?v=1', { method: 'POST' });"
       "return [await c.match(post), (await c.match(post, { ignoreMethod: true })).status]",
       ",201"},
      {"vary compares the named request headers",
       "const fr = new Request('http://x.test/lang', { headers: { 'accept-language': 'fr' } });"
       "const en = new Request('http://x.test/lang', { headers: { 'accept-language': 'en' } });"
       "return [await c.match(fr), await (await c.match(en)).text(), await (await c.match(fr, { ignoreVary: true })).text()]",
       ",en,en"},
      {"matchAll and keys", "return [(await c.matchAll()).length, (await c.keys()).map(r => r.url).join('|'),"
                            "(await c.keys('http://x.test/lang', { ignoreVary: true })).length]",
       "2,http://x.test/a?v=1|http://x.test/lang,1"},
      {"put replaces the matching entry",
       "await c.put('http://x.test/a?v=1', new Response('a2'));"
       "return [(await c.matchAll()).length, await (await c.match('http://x.test/a?v=1')).text()]",
       "2,a2"},
      {"delete", "return [await c.delete('http://x.test/a', { ignoreSearch: true }), await c.delete('http://x.test/a?v=1'),"
                 "(await c.keys()).length]",
       "true,false,1"},
  });
}

TEST(CacheApi, PutRefusals) {
  auto rt = testing::make_web_runtime();
  ASSERT_NE(rt, nullptr);
  eval_async(*rt, "globalThis.c = await caches.open('r'); return ''");
  // Each case supplies only the arguments of put; the loop adds the closing part. A put that
  // succeeds yields 'stored' and a refused one the name of its error, so the two cannot be
  // confused.
  const std::string probe = "try { await c.put(";
  for (const Case& c : std::initializer_list<Case>{
           {"non-GET request", "new Request('http://x.test/', { method: 'POST' }), new Response('x')", "TypeError"},
           {"non-http scheme", "'file:///etc/hosts', new Response('x')", "TypeError"},
           {"partial response", "'http://x.test/', new Response('x', { status: 206 })", "TypeError"},
           {"vary star", "'http://x.test/', new Response('x', { headers: { vary: 'Accept, *' } })", "TypeError"},
           {"used body", "'http://x.test/', await (async () => { const r = new Response('x'); await r.text(); return r; })()",
            "TypeError"},
           {"network error", "'http://x.test/', Response.error()", "TypeError"},
       }) {
    EXPECT_EQ(eval_async(*rt, probe + c.code + "); return 'stored'; } catch (e) { return e.name; }"), c.expected) << c.name;
  }
  // The error alone would not show that nothing was written; the empty key list confirms that no
  // refused put left an entry behind.
  EXPECT_EQ(eval_async(*rt, "return (await c.keys()).length"), "0");
}

// Answers "/ok" with 200 and anything else with 404, one connection at a
// time, until destroyed.
class TinyHttpServer {
 public:
  // Port 0 lets the system pick a free port, which base() reads back from the acceptor, so the
  // test does not depend on a fixed port.
  TinyHttpServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The thread starts in the constructor body, when the acceptor and the stop flag it uses are
    // already initialised.
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket socket(io_);
        // Errors are collected here instead of thrown, because an exception leaving the thread
        // function would end the whole test process.
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        // The flag is checked before reading: the destructor's wake-up connection sends no
        // request, so a read would wait for data that is not coming.
        if (ec || stopping_) return;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::read(socket, buffer, req, ec);
        if (ec) continue;
        const bool ok = req.target() == "/ok";
        http::response<http::string_body> res{ok ? http::status::ok : http::status::not_found, 11};
        res.body() = ok ? "fetched" : "missing";
        // Sets the Content-Length from the body, so this must come after the body is assigned.
        res.prepare_payload();
        http::write(socket, res, ec);
      }
    });
  }
  ~TinyHttpServer() {
    // The flag must be set before connecting, so that the thread sees it as soon as the blocked
    // accept returns. The join then keeps the acceptor and io_context alive until the thread has
    // finished with them.
    stopping_ = true;
    tcp::socket wake(io_);
    boost::system::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  // Declared before the acceptor, which is built on it, so that it is constructed first and
  // destroyed last.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(CacheApi, AddFetchesAndStoresOnlySuccesses) {
  TinyHttpServer server;
  auto rt = testing::make_web_runtime();
  ASSERT_NE(rt, nullptr);
  // The port is known only at run time, so the address is passed to the scripts through a global.
  testing::eval(*rt, "globalThis.base = '" + server.base() + "'");
  // Each case opens its own cache, so the 0 after addAll cannot be affected by the entry that add
  // stored. There /ok answers 200, but the 404 for /missing rejects the whole call and the good
  // response is not kept either.
  run_cases(*rt, {
      {"add", "const c = await caches.open('f'); await c.add(`${base}/ok`);"
              "const r = await c.match(`${base}/ok`); return [r.status, r.url === `${base}/ok`, await r.text()]",
       "200,true,fetched"},
      {"addAll is all or nothing",
       "const c = await caches.open('g');"
       "try { await c.addAll([`${base}/ok`, `${base}/missing`]); return 'stored'; }"
       "catch (e) { return [e.name, (await c.keys()).length]; }",
       "TypeError,0"},
  });
}

}  // namespace
}  // namespace kelp::runtime
