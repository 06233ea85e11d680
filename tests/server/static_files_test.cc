/*
 * Runs the static file service over HTTP against a directory tree built for each test, once in
 * production mode and once in development mode. Production serves files and falls back to
 * index.html for page-like paths, while development adds ranges, conditional requests and
 * directory redirects. Both modes are sent the same list of escaping targets. The last test
 * shrinks a file between building a response and sending it, then uses a body shorter than its
 * announced length to see that the connection is closed.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "bin/kelp_process.h"
#include "http_test_support.h"
#include "registry_backend.h"
#include "server/static_files.h"
#include "util/log.h"

namespace kelp {
namespace {

using namespace testing_http;
using proc::TempDir;

const std::string kIndex = "<!doctype html><title>app</title>";
const std::string kSecret = "outside the public directory";

// A public directory "site" with a secret file beside it.
struct Site {
  // The files are written first, since a link can only be created in a directory that already
  // exists.
  Site() {
    dir.write("site/index.html", kIndex);
    dir.write("site/assets/app.js", "console.log(1)");
    dir.write("site/readme.TXT", "text");
    dir.write("site/docs/guide/index.html", "guide");
    dir.write("secret.txt", kSecret);
    big.assign(1 << 20, 'x');
    // Stamps the first byte of each 4096-byte block with a letter that cycles through the
    // alphabet, so that data sent from a wrong offset does not compare equal. Block 27, for
    // instance, starts with 'b', as 27 % 26 is 1.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    dir.write("site/big.bin", big);
    // Links that leave the directory, and one that stays inside.
    std::filesystem::create_symlink(dir.path() / "secret.txt", site() / "out-link.txt");
    // Points at the parent of site, which puts secret.txt within reach of any lookup that follows
    // the link.
    std::filesystem::create_symlink(dir.path(), site() / "out-dir");
    std::filesystem::create_symlink("/etc/passwd", site() / "passwd-link");
    // A relative target is resolved from the link's own directory, so this one stays inside site.
    std::filesystem::create_symlink("assets/app.js", site() / "in-link.js");
  }
  std::filesystem::path site() const { return dir.path() / "site"; }
  TempDir dir;
  std::string big;
};

// Both modes get the same directory, so a difference between their answers comes from the mode
// alone.
Config config_serving(ServerMode mode, const std::filesystem::path& public_dir) {
  Config config = config_for_mode(mode);
  config.static_files.prod_public_dir = public_dir;
  config.static_files.dev_public_dir = public_dir;
  return config;
}

TestServer serve(ServerMode mode, const std::filesystem::path& public_dir) {
  // Nothing is added to the registry, as these tests ask for files and not components.
  return TestServer(config_serving(mode, public_dir), std::make_unique<RegistryBackend>(std::make_shared<Registry>()));
}

TEST(StaticFiles, ContentTypeTable) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The match is on the extension and is case-sensitive: logo.PNG gets the default type although
  // p.png is known. A bare ".js" counts as having the extension, while "js" without a dot does
  // not.
  const Case cases[] = {
      {"a.js", "application/javascript"}, {".js", "application/javascript"}, {"x.css", "text/css"},
      {"i.html", "text/html"},  {"d.json", "application/json"}, {"p.png", "image/png"},
      {"p.jpg", "image/jpeg"},  {"p.jpeg", "image/jpeg"},       {"s.svg", "image/svg+xml"},
      {"logo.PNG", "application/octet-stream"}, {"x.htm", "application/octet-stream"},
      {"m.mjs", "application/octet-stream"},    {"js", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for_path(c.path), c.type) << c.path;
}

// Requests that try to leave the directory; none may answer the secret or
// a system file.
const char* const kTraversals[] = {
    "/%2e%2e/secret.txt",     "/..%2fsecret.txt",        "/assets/../../secret.txt", "/%2e%2e/etc/passwd",
    "/..%2f..%2fetc/passwd",  "/assets/../../etc/passwd", "//etc/passwd",             "/a%00.js",
    "/%2fetc%2fpasswd",       "/assets/%2e%2e/%2e%2e/secret.txt",
    "/out-link.txt",          "/out-dir/secret.txt",     "/passwd-link",             "/out-dir/site/../secret.txt",
};

void expect_nothing_outside(std::uint16_t port) {
  for (const char* target : kTraversals) {
    SCOPED_TRACE(target);
    Reply r = get(port, target);
    // Zero is not an HTTP status, so this demands a real answer and not a dropped connection.
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.body.find(kSecret), std::string::npos);
    // A passwd file normally has an entry beginning with "root:", which makes the text a marker
    // for its contents.
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
    // A 200 is acceptable only with the index page as its body, because the production fallback
    // may answer a target that resolves to no file.
    EXPECT_TRUE(r.status == 404 || r.status == 400 || r.body == kIndex) << r.status << " " << r.body;
  }
}

TEST(StaticFiles, ProductionRoutesAndSinglePageFallback) {
  Site site;
  // Declared after the site, so the server is destroyed before the directory it serves is removed.
  TestServer server = serve(ServerMode::Production, site.site());
  struct Case {
    const char* target;
    int status;
    const char* type;  // nullptr: none
    std::string body;
  };
  // Among paths that name no file, those without a dot get the index page. /docs/1.2/page is
  // refused although its dot is in a middle segment, and /assets, being a directory, falls back
  // like a page.
  const Case cases[] = {
      {"/", 200, "text/html", kIndex},
      {"/index.html", 200, "text/html", kIndex},
      {"/assets/app.js", 200, "application/javascript", "console.log(1)"},
      {"/assets/missing.js", 404, nullptr, ""},
      {"/dashboard/settings", 200, "text/html", kIndex},
      {"/docs/1.2/page", 404, nullptr, ""},
      {"/assets", 200, "text/html", kIndex},
      {"/readme.TXT", 200, "application/octet-stream", "text"},
      {"/big.bin", 200, "application/octet-stream", site.big},
      {"/in-link.js", 200, "application/javascript", "console.log(1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = get(server.port(), c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Type"), c.type ? std::optional<std::string>(c.type) : std::nullopt);
    // Compared inside EXPECT_TRUE so that a mismatch on the 1 MiB file prints 80 characters and
    // not both bodies.
    EXPECT_TRUE(r.body == c.body) << r.body.substr(0, 80);
    // Production answers carry no modification date, unlike the development ones, which are later
    // used for conditional requests.
    EXPECT_FALSE(r.has("Last-Modified"));
    EXPECT_FALSE(r.has("X-Frame-Options"));
  }
  expect_nothing_outside(server.port());
}

TEST(StaticFiles, ProductionWithoutOrWithABrokenIndex) {
  // The test looks for a log line on standard output, so a filter that lets kelp messages through
  // must be installed first.
  log::install({*log::Filter::parse("kelp=info"), {false, false}});
  TempDir dir;
  dir.write("site/app.js", "1");
  {
    // The inner scope ends this server before index.html is written, so the missing and the broken
    // index are each met by a new server.
    TestServer server = serve(ServerMode::Production, dir.path() / "site");
    for (const char* target : {"/", "/anything"}) EXPECT_EQ(get(server.port(), target).status, 404) << target;
  }
  // The bytes 0xff and 0xfe cannot occur in valid UTF-8. The file exists but cannot be read as
  // text, which gives a 500 and a log line where a missing index gives a 404.
  dir.write("site/index.html", "\xff\xfe not utf-8");
  TestServer server = serve(ServerMode::Production, dir.path() / "site");
  testing::internal::CaptureStdout();
  Reply r = get(server.port(), "/");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_NE(out.find("kelp::server: Failed to read index.html: "), std::string::npos) << out;
}

TEST(StaticFiles, DevelopmentFallbackService) {
  Site site;
  TestServer server = serve(ServerMode::Development, site.site());
  const std::uint16_t port = server.port();

  Reply file = get(port, "/assets/app.js");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "console.log(1)");
  // Development uses a different type for scripts than production, which answers
  // application/javascript for the same file.
  EXPECT_EQ(file.header("Content-Type"), "text/javascript");
  EXPECT_EQ(file.header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(file.has("Access-Control-Allow-Methods"));
  const auto modified = file.header("Last-Modified");
  ASSERT_TRUE(modified);

  // Sending back the date just received means nothing has changed since, so the answer is a 304
  // without a body. The 1970 date below is older than the file and gets the whole content.
  Reply same = get(port, "/assets/app.js", {"If-Modified-Since: " + *modified});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  Reply older = get(port, "/assets/app.js", {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT"});
  EXPECT_EQ(older.status, 200);

  struct Range {
    std::string range;
    int status;
    std::string body;
    const char* content_range;
  };
  // The file has 14 bytes, at offsets 0 to 13. "bytes=-3" means the last three, 11 to 13, and an
  // end of 100 is cut to 13. A start of 14 lies past the end, so it gets 416 and just the total
  // size. Several ranges at once, or a unit other than bytes, are ignored and the whole file is
  // sent with 200.
  const Range ranges[] = {
      {"bytes=0-6", 206, "console", "bytes 0-6/14"},
      {"bytes=8-", 206, "log(1)", "bytes 8-13/14"},
      {"bytes=-3", 206, "(1)", "bytes 11-13/14"},
      {"bytes=8-100", 206, "log(1)", "bytes 8-13/14"},
      {"bytes=14-", 416, "", "bytes */14"},
      {"bytes=0-1,4-5", 200, "console.log(1)", nullptr},
      {"items=0-1", 200, "console.log(1)", nullptr},
  };
  for (const Range& c : ranges) {
    SCOPED_TRACE(c.range);
    Reply r = get(port, "/assets/app.js", {"Range: " + c.range});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Range"), c.content_range ? std::optional<std::string>(c.content_range) : std::nullopt);
  }
  // Both ends are inclusive, so the part holds 299999 - 100000 + 1 = 200000 bytes.
  Reply big_part = get(port, "/big.bin", {"Range: bytes=100000-299999"});
  EXPECT_EQ(big_part.status, 206);
  EXPECT_TRUE(big_part.body == site.big.substr(100000, 200000));

  Reply index = get(port, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, kIndex);
  EXPECT_EQ(get(port, "/docs/guide/").body, "guide");
  // A directory named without its final slash is redirected, since relative links in its index
  // would otherwise resolve against the parent. The query string has to survive the redirect.
  Reply redirect = get(port, "/docs/guide?x=1");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.header("Location"), "/docs/guide/?x=1");
  // Never a protocol-relative Location, which would name another host.
  EXPECT_EQ(get(port, "//docs/guide").header("Location"), "/docs/guide/");
  EXPECT_EQ(get(port, "/in-link.js").body, "console.log(1)");
  Reply missing = get(port, "/nothing/here.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.has("Access-Control-Allow-Methods"));
  EXPECT_EQ(get(port, "/big.bin").body.size(), site.big.size());
  EXPECT_EQ(send_request(port, request_text("DELETE", "/assets/app.js")).status, 405);
  expect_nothing_outside(port);
}

}  // namespace
}  // namespace kelp

namespace kelp {
namespace {

// Gives `pieces` and then ends, whatever length its answer announced.
class ShortBody final : public http::BodyStream {
 public:
  explicit ShortBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<std::optional<std::string>> next() override {
    // An empty optional marks the end of the body, and asking again gives the same answer.
    if (at_ == pieces_.size()) co_return std::nullopt;
    co_return pieces_[at_++];
  }

 private:
  std::vector<std::string> pieces_;
  // Index of the next piece to hand out; it stops at pieces_.size().
  std::size_t at_ = 0;
};

// A file that fails while it is being sent: the line is logged and the
// body ends short of its length, which ends the connection.
TEST(StaticFiles, ReadFailureAfterTheHeadEndsTheBody) {
  log::install({*log::Filter::parse("kelp=info"), {false, false}});
  TempDir dir;
  dir.write("site/big.bin", std::string(1 << 20, 'z'));
  // The response has to be built while the file still has its full size, because that is when the
  // announced length is fixed.
  http::Response response = static_or_spa_response(dir.path() / "site", "big.bin");
  ASSERT_TRUE(response.stream);
  EXPECT_EQ(response.stream_length, 1u << 20);
  // Cuts the file to 1000 bytes behind the response's back, so reading runs out well before the
  // promised 1 MiB.
  std::filesystem::resize_file(dir.path() / "site/big.bin", 1000);
  asio::io_context io;
  std::size_t sent = 0;
  testing::internal::CaptureStdout();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto piece = co_await response.stream->next()) sent += piece->size();
      },
      asio::detached);
  io.run();
  const std::string out = testing::internal::GetCapturedStdout();
  // The exact count is left open; what matters is that the body ended early and was not padded to
  // its length.
  EXPECT_LT(sent, 1u << 20);
  EXPECT_NE(out.find("kelp::server: Failed to read static file " + (dir.path() / "site/big.bin").string() + ": "),
            std::string::npos)
      << out;

  auto app = std::make_shared<HttpApp>();
  app->router.add("/short", http::MethodFilter::Get, [](http::Request&) -> asio::awaitable<http::Response> {
    http::Response r{bhttp::status::ok, 11};
    r.stream = std::make_shared<ShortBody>(std::vector<std::string>{"abc", "def"});
    // Promises 10 bytes while the pieces supply 3 + 3 = 6. With the head already sent, closing the
    // connection is the only way left to tell the client that the body is incomplete.
    r.stream_length = 10;
    co_return r;
  });
  TestServer server(app);
  RawClient client(server.port());
  client.send("GET /short HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto raw = client.read_until_closed(std::chrono::seconds(5));
  // An empty result means the peer did not close in time, and a client would then wait for the
  // four bytes that never come.
  ASSERT_TRUE(raw) << "the connection stays open";
  EXPECT_NE(raw->find("Content-Length: 10\r\n"), std::string::npos) << *raw;
  // The six bytes follow the blank line directly, with no chunk framing and no error text after
  // them.
  EXPECT_TRUE(raw->ends_with("\r\n\r\nabcdef")) << *raw;
}

}  // namespace
}  // namespace kelp
