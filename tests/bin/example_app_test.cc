// The example app as `make run` serves it: the built executable started from
// the repository's root on a fresh start, driven the way its page drives it.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "bin/kelp_process.h"
#include "server/http_test_support.h"

namespace kelp {
namespace {

using testing_http::get;
using testing_http::Reply;
using testing_http::request_text;
using testing_http::send_request;

// Collects the double-quoted href values of a page. The set drops repeats, so a link used twice
// counts once.
std::set<std::string> links_of(const std::string& html) {
  std::set<std::string> out;
  constexpr std::string_view kHref = "href=\"";
  for (auto at = html.find(kHref); at != std::string::npos; at = html.find(kHref, at)) {
    // Moves past href=" to the start of the value. This also keeps the next search from finding
    // the same link again.
    at += kHref.size();
    out.insert(html.substr(at, html.find('"', at) - at));
  }
  return out;
}

// Runs in the test process while the server is up; run_kelp calls it with the port. A failed
// ASSERT leaves only this function, so the server is still stopped in the normal way.
void check_example(std::uint16_t port) {
  Reply page = get(port, "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<h1>Kelp example app</h1>"), std::string::npos) << page.body;
  ASSERT_NE(page.body.find("src=\"./page.js\""), std::string::npos) << page.body;

  Reply script = get(port, "/page.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(script.header("Content-Type").value_or("").find("javascript"), std::string::npos);
  // The script is not executed here. This ties it to the posts below, which go to the same path.
  EXPECT_NE(script.body.find("\"/api/rsc/stream\""), std::string::npos);

  // What the page's script posts on load, in its order; the first post of a
  // component registers it from its source file.
  const struct {
    const char* body;
    // Texts the rows must contain, in whatever order. For SlowList both the loading text and a
    // list item are wanted, so the one answer has to carry the fallback and the content.
    std::vector<std::string> parts;
  } streams[] = {
      {R"({"component_id":"Hello","props":{"name":"Kelp"}})", {"Hello, Kelp!", "\"server\""}},
      {R"({"component_id":"SlowList","props":{}})", {"seaweeds", "Loading…", "Sea lettuce"}},
  };
  for (const auto& s : streams) {
    SCOPED_TRACE(s.body);
    Reply rows = send_request(
        port, request_text("POST", "/api/rsc/stream", {"Content-Type: application/json"}, s.body));
    EXPECT_EQ(rows.status, 200);
    EXPECT_EQ(rows.header("Content-Type"), "text/x-component");
    for (const auto& part : s.parts) EXPECT_NE(rows.body.find(part), std::string::npos) << part << "\n" << rows.body;
    // The end marker shows that the stream ran to its end; an answer cut short could still contain
    // the parts above.
    EXPECT_TRUE(rows.body.ends_with("STREAM_COMPLETE\n")) << rows.body;
  }

  // Every link of the page, and what it must show.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"/rsc/render/Hello?props=%7B%22name%22%3A%22Kelp%22%7D", {"Hello, Kelp!"}},
      {"/rsc/render/SlowList", {"seaweeds", "Dulse"}},
      {"/api/rsc/components", {"\"success\":true", "\"Hello\"", "\"SlowList\""}},
  };
  const auto links = links_of(page.body);
  // Equal counts, together with the lookup of each link below, make the two sets the same: three
  // distinct links that are all among three entries leave none out.
  EXPECT_EQ(links.size(), expected.size());
  for (const auto& link : links) {
    SCOPED_TRACE(link);
    auto wanted = expected.find(link);
    // ASSERT because the entry is dereferenced below. A link newly added to the page fails here
    // until it gets its expected texts.
    ASSERT_NE(wanted, expected.end()) << "a link the test does not know";
    Reply r = get(port, link);
    EXPECT_EQ(r.status, 200);
    for (const auto& part : wanted->second) EXPECT_NE(r.body.find(part), std::string::npos) << part << "\n" << r.body;
  }
}

TEST(ExampleApp, EveryLinkOfThePageAnswersOnAFreshStart) {
  const std::uint16_t port = proc::free_port();
  proc::RunOptions options;
  // The child changes to this directory before it starts, so the relative public directory below
  // is meant from the repository's root.
  options.cwd = KELP_SOURCE_DIR;
  options.env = {{"KELP_PUBLIC_DIR", "examples/basic-vite-rsc/public"}};
  options.args = {"--mode", "development", "--port", std::to_string(port)};
  // Must be the port passed in the arguments: run_kelp polls this one and would otherwise wait in
  // vain until its limit.
  options.serve_port = port;
  options.while_serving = check_example;
  const auto result = proc::run_kelp(options);
  // If the server never answered, check_example never ran, and the exit status alone would not
  // show that.
  EXPECT_TRUE(result.answered) << result.out << result.err;
  // Status 0 means the server ended by itself after the stop signal; death by a signal would be
  // reported as -1.
  EXPECT_EQ(result.status, 0) << result.err;
}

}  // namespace
}  // namespace kelp
