// Request log lines of the real executable.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "bin/kelp_process.h"
#include "http_test_support.h"

namespace kelp {
namespace {

// Returns matching lines in output order. The test below depends on that when it takes the last
// one as the completion line.
std::vector<std::string> lines_with(const std::string& out, const std::string& needle) {
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Runs the executable, sends it four requests and then reads its collected output. The two renders
// are for unknown components, so each yields a started line, an error and a completion.
TEST(RequestLog, LinesCarryMethodRouteAndRequestId) {
  proc::TempDir dir;
  const auto port = proc::free_port();
  proc::RunOptions options;
  options.args = {"--port", std::to_string(port)};
  options.cwd = dir.path();
  options.serve_port = port;
  options.while_serving = [](std::uint16_t p) {
    using testing_http::send_request;
    using testing_http::request_text;
    send_request(p, request_text("GET", "/rsc/render/First"));
    send_request(p, request_text("GET", "/rsc/render/Second"));
    send_request(p, request_text("OPTIONS", "/api/other"));
    send_request(p, request_text("DELETE", "/api/rsc/health"));
  };
  proc::RunResult r = proc::run_kelp(options);
  ASSERT_TRUE(r.answered) << r.out << r.err;

  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  // Matches the prefix shared by a render request's lines. Its single capture group is the id,
  // which becomes m[1] in the search below.
  const std::string span = R"(http_request\{method=GET path=/rsc/render/\{component_id\} request_id=()" + uuid + R"()\}: )";

  // Started, the handler's own error line and completion share one id.
  std::set<std::string> ids;
  for (const std::string& id_line : lines_with(r.out, "Request started method=GET path=/rsc/render/{component_id}")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(id_line, m, std::regex(span + "kelp::http: Request started method=GET "
                                                                "path=/rsc/render/\\{component_id\\} request_id=(" +
                                                                uuid + ")$")))
        << id_line;
    // The id is written twice on a line, once in the span prefix and once as a field of the
    // message; both must agree.
    EXPECT_EQ(m[1], m[2]);
    const std::string id = m[1];
    ids.insert(id);
    // The renderer's own lines come between them.
    auto same_request = lines_with(r.out, "request_id=" + id + "}");
    // Three is the minimum: started, error and completion.
    ASSERT_GE(same_request.size(), 3u) << r.out;
    const auto errors = lines_with(r.out, "request_id=" + id + "}: kelp::server: Failed to render");
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_TRUE(std::regex_search(errors[0], std::regex("ERROR " + span +
                                                        "kelp::server: Failed to render RSC component (First|Second): "
                                                        "Not found: Component not found: (First|Second)")))
        << errors[0];
    // The completion must be the request's last line. It is logged at WARN even for a 500, while
    // the handler's own line above it is an ERROR.
    EXPECT_TRUE(std::regex_search(
        same_request.back(), std::regex(" WARN " + span +
                                    "kelp::http: Request completed with server error method=GET "
                                    "path=/rsc/render/\\{component_id\\} status=500 duration_ms=\\d+ request_id=" + id +
                                    "$")))
        << same_request.back();
  }
  // The set drops repeated ids, so 2 means that both renders were found and that they did not
  // share one. It also fails if the loop never ran.
  EXPECT_EQ(ids.size(), 2u) << r.out;

  // One OPTIONS request gives two lines, started and completed. The path logged is the route
  // pattern, not the /api/other that was requested.
  EXPECT_EQ(lines_with(r.out, "INFO http_request{method=OPTIONS path=/api/{*path} request_id=").size(), 2u) << r.out;
  EXPECT_EQ(lines_with(r.out, "Request completed successfully method=OPTIONS path=/api/{*path} status=204").size(), 1u);
  // The path exists but not for DELETE, hence 405, which is reported as a client error and not a
  // server error.
  EXPECT_EQ(lines_with(r.out, "Request completed with client error method=DELETE path=/api/rsc/health status=405")
                .size(),
            1u);
  // The readiness probe of the harness met the static fallback: its real path.
  EXPECT_FALSE(lines_with(r.out, "Request started method=GET path=/some/path").empty()) << r.out;
}

}  // namespace
}  // namespace kelp
