/*
 * Checks the functions that translate between a browser's request and Vite's, without opening a
 * socket. The cases cover how a target is escaped, which headers survive in each direction, and
 * how an error body and the subprotocol offer are handled. Inputs are built in memory and compared
 * with exact expected text, so a change in escaping, header order or JSON layout fails here first.
 */
#include "server/vite_proxy/upstream_request.h"

#include <gtest/gtest.h>

#include "server/vite_proxy/error_document.h"
#include "server/vite_proxy/ws_proxy.h"

namespace kelp::vite_proxy {
namespace {

namespace http = boost::beast::http;

// The path comes in decoded and the query still encoded, so they are escaped differently. A "%" in
// the path becomes "%25", while "a%20b" in the query stays as it is; a query "%" without two hex
// digits after it, as in "%zz", becomes "%25zz".
TEST(ViteUpstreamTarget, EscapesThePathAndKeepsTheQueryAsSent) {
  struct Case {
    std::string_view path, query, want;
  };
  const Case cases[] = {
      {"src/main.ts", "", "/vite-server/src/main.ts"},
      {"src/a b.ts", "", "/vite-server/src/a%20b.ts"},
      {"@vite/client", "", "/vite-server/@vite/client"},
      // A decoded CR LF must not end the request line.
      {"a\r\nX-Injected: 1", "", "/vite-server/a%0D%0AX-Injected:%201"},
      {"a?b#c%", "", "/vite-server/a%3Fb%23c%25"},
      {"caf\xC3\xA9.js", "", "/vite-server/caf%C3%A9.js"},
      // Vite matches these queries literally.
      {"x.svg", "raw", "/vite-server/x.svg?raw"},
      {"x.svg", "url", "/vite-server/x.svg?url"},
      {"m.js", "b=2&a=1&a=3", "/vite-server/m.js?b=2&a=1&a=3"},
      {"m.js", "q=a+b&r=a%20b", "/vite-server/m.js?q=a+b&r=a%20b"},
      {"m.js", "x=\xC3\xA9 \"<>", "/vite-server/m.js?x=%C3%A9%20%22%3C%3E"},
      {"m.js", "bad=%zz%4", "/vite-server/m.js?bad=%25zz%254"},
      {"m.js", "a\r\nHost: evil", "/vite-server/m.js?a%0D%0AHost:%20evil"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upstream_target(c.path, c.query), c.want) << c.path << " ? " << c.query;
  }
  // raw_query takes the whole target. A missing query and an empty one after "?" both give "".
  EXPECT_EQ(raw_query("/vite-server/a?raw"), "raw");
  EXPECT_EQ(raw_query("/vite-server/a?"), "");
  EXPECT_EQ(raw_query("/vite-server/a"), "");
}

TEST(ViteUpstreamRequest, CarriesMethodBodyAndEndToEndHeaders) {
  http::request<http::string_body> browser{http::verb::post, "/vite-server/api/x?y=1", 11};
  browser.set(http::field::host, "localhost:3000");
  browser.set(http::field::accept, "text/css,*/*;q=0.1");
  browser.set(http::field::if_none_match, "W/\"abc\"");
  // Naming X-Hop in Connection makes it a hop-by-hop header for this message, so it has to go
  // although its name is in no fixed list.
  browser.set(http::field::connection, "keep-alive, X-Hop");
  browser.set("X-Hop", "dropped");
  browser.set(http::field::keep_alive, "timeout=5");
  browser.set(http::field::proxy_authorization, "secret");
  browser.set(http::field::te, "trailers");
  browser.set(http::field::upgrade, "h2c");
  browser.insert(http::field::cookie, "a=1");
  browser.body() = "{\"k\":1}";
  // Sets Content-Length from the body: {"k":1} is 7 bytes, the value expected upstream.
  browser.prepare_payload();

  auto out = upstream_request(browser, "/vite-server/api/x?y=1", "127.0.0.1:3001");
  EXPECT_EQ(out.method(), http::verb::post);
  EXPECT_EQ(out.target(), "/vite-server/api/x?y=1");
  EXPECT_EQ(out[http::field::host], "127.0.0.1:3001");
  EXPECT_EQ(out[http::field::accept], "text/css,*/*;q=0.1");
  EXPECT_EQ(out[http::field::if_none_match], "W/\"abc\"");
  EXPECT_EQ(out[http::field::cookie], "a=1");
  EXPECT_EQ(out[http::field::content_length], "7");
  EXPECT_EQ(std::string(out.body().data(), out.body().size()), "{\"k\":1}");
  for (auto gone : {"X-Hop", "Keep-Alive", "Proxy-Authorization", "TE", "Upgrade"}) {
    EXPECT_EQ(out.count(gone), 0u) << gone;
  }
  // The browser's own Connection value is replaced, not merged: neither "keep-alive" nor "X-Hop"
  // is left in it.
  EXPECT_EQ(out[http::field::connection], "close");
}

TEST(ViteAnswerHeaders, DropsFramingHopByHopAndInvalidValues) {
  http::fields upstream;
  upstream.insert(http::field::content_type, "text/css");
  upstream.insert(http::field::set_cookie, "a=1");
  // insert adds a second field where set would replace the first. Both cookies must come through
  // as separate headers, in order.
  upstream.insert(http::field::set_cookie, "b=2");
  upstream.insert(http::field::content_length, "10");
  upstream.insert(http::field::transfer_encoding, "chunked");
  upstream.insert(http::field::connection, "close");
  // The byte 0xE9 is not valid UTF-8 by itself but may stand in a header value, so it passes
  // unchanged. The control bytes 0x7F and 0x01 below cause their whole field to be dropped.
  upstream.insert("X-Latin", "caf\xE9");
  upstream.insert("X-Bad", std::string("a\x7F"));
  upstream.insert("X-Ctl", std::string("a\x01z"));
  http::fields out;
  copy_answer_headers(upstream, out);
  std::vector<std::string> seen;
  for (const auto& f : out) seen.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
  EXPECT_EQ(seen, (std::vector<std::string>{"Content-Type: text/css", "Set-Cookie: a=1", "Set-Cookie: b=2",
                                            "X-Latin: caf\xE9"}));
}

TEST(ViteProxyBits, ErrorDocumentAndSubprotocolList) {
  // The message holds quotes and a backslash, so the body is valid JSON only if they are escaped.
  // The status appears as a number, 502.
  auto answer = json_error_response(http::status::bad_gateway, "say \"hi\" \\ now");
  EXPECT_EQ(answer.result(), http::status::bad_gateway);
  EXPECT_EQ(answer[http::field::content_type], "application/json");
  EXPECT_EQ(answer.body(), R"({"error":"say \"hi\" \\ now","status":502})");

  EXPECT_TRUE(offers_hmr_protocol("vite-hmr"));
  // Blanks around the comma are ignored, but an entry must match as a whole: "vite-hmr2" does not
  // count as "vite-hmr".
  EXPECT_TRUE(offers_hmr_protocol("other , vite-hmr"));
  EXPECT_FALSE(offers_hmr_protocol("vite-hmr2, vite"));
  EXPECT_FALSE(offers_hmr_protocol(""));
}

}  // namespace
}  // namespace kelp::vite_proxy
