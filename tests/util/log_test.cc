/*
 * Follows a log record from filter text to written line: a filter decides by target and level,
 * format_line lays out the record with its spans, and install puts both behind standard output.
 * The filter and format tests work on values they build themselves. The output test depends on
 * state that lasts for the whole process, so its steps must keep their order: first the calls
 * before install, then the captured lines, then the threads.
 */
#include "util/log.h"
#include "util/log_bridge.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace kelp::log {
namespace {

// The longest matching target decides, wherever it stands in the list: with
// kelp=warn,kelp::http=debug, a Debug record passes for kelp::http while Info fails for
// kelp::server. A bare level covers other targets, and a bare target admits even Trace. When a
// target is repeated the later directive counts, so kelp=debug,kelp=error refuses Warn.
TEST(LogFilter, DirectivesDecideByLongestPrefix) {
  struct Case {
    const char* filter;
    Level level;
    const char* target;
    bool admitted;
  };
  const Case cases[] = {
      {"kelp=info", Level::Info, "kelp", true},
      {"kelp=info", Level::Error, "kelp::server", true},
      {"kelp=info", Level::Debug, "kelp::server", false},
      {"kelp=info", Level::Error, "hyper", false},
      {"kelp=warn,kelp::http=debug", Level::Debug, "kelp::http", true},
      {"kelp=warn,kelp::http=debug", Level::Info, "kelp::server", false},
      {"kelp::http=debug,kelp=warn", Level::Debug, "kelp::http::x", true},
      {"debug", Level::Debug, "anything", true},
      {"debug", Level::Trace, "anything", false},
      {"kelp=TRACE", Level::Trace, "kelp::rsc", true},
      {"kelp", Level::Trace, "kelp", true},
      {"kelp=off", Level::Error, "kelp", false},
      {"info, kelp=off", Level::Error, "kelp::x", false},
      {"info, kelp=off", Level::Info, "other", true},
      {"kelp=debug,kelp=error", Level::Warn, "kelp", false},
  };
  for (const Case& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.admitted) << c.filter << " / " << c.target;
  }
}

// One bad directive fails the whole text, as in the last case, whose first half is valid. Blank
// text fails too instead of giving a filter without directives.
TEST(LogFilter, RejectsMalformedText) {
  for (const char* text : {"", " , ", "kelp=loud", "=info", "kelp==info", "not a filter!",
                           "kelp=info,[span]=debug"}) {
    EXPECT_FALSE(Filter::parse(text)) << '"' << text << '"';
  }
}

// Lower numbers are more verbose, so of warn and debug the 1 for debug is returned.
TEST(LogFilter, MostVerboseLevel) {
  EXPECT_EQ(Filter::parse("kelp=warn,kelp::x=debug")->most_verbose(), 1);
  EXPECT_EQ(Filter::parse("kelp=off")->most_verbose(), kLevelOff);
}

TEST(LogFormat, TimestampIsRfc3339UtcWithMicroseconds) {
  using namespace std::chrono;
  sys_time<microseconds> t = sys_days{year{2025} / 1 / 31} + 12h + 34min + 56s + 123456us;
  EXPECT_EQ(format_timestamp(t), "2025-01-31T12:34:56.123456Z");
  // The fraction keeps its six digits even when it is zero.
  EXPECT_EQ(format_timestamp(sys_days{year{1999} / 12 / 1}), "1999-12-01T00:00:00.000000Z");
}

TEST(LogFormat, LineLayout) {
  using namespace std::chrono;
  const Field fields[] = {{"status", 404}, {"path", "/x"}};
  auto outer = std::make_shared<const SpanData>(SpanData{"http_request", "method=GET id=7"});
  auto inner = std::make_shared<const SpanData>(SpanData{"render", ""});
  const std::shared_ptr<const SpanData> spans[] = {outer, inner};

  Record r;
  r.level = Level::Warn;
  r.target = "kelp::http";
  r.message = "Request completed";
  r.fields = fields;
  r.spans = spans;
  // Expected in the line as src/server/x.cc, so the part of the path before src/ must be cut.
  r.file = "/work/main/src/server/x.cc";
  r.line = 42;
  r.time = sys_days{year{2025} / 1 / 31};

  struct Case {
    LineStyle style;
    std::string expected;
  };
  // The first style flag adds the terminal colour codes and the second adds file and line. Levels
  // are padded to five columns, hence the two spaces before WARN, and a span without fields, such
  // as render, gets no braces.
  const Case cases[] = {
      {{false, false},
       "2025-01-31T00:00:00.000000Z  WARN http_request{method=GET id=7}:render: kelp::http: "
       "Request completed status=404 path=/x\n"},
      {{false, true},
       "2025-01-31T00:00:00.000000Z  WARN http_request{method=GET id=7}:render: kelp::http: "
       "src/server/x.cc:42: Request completed status=404 path=/x\n"},
      {{true, false},
       "\x1b[2m2025-01-31T00:00:00.000000Z\x1b[0m \x1b[33m WARN\x1b[0m "
       "\x1b[1mhttp_request\x1b[0m\x1b[1m{\x1b[0mmethod=GET id=7\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m"
       "\x1b[1mrender\x1b[0m\x1b[2m:\x1b[0m \x1b[2mkelp::http\x1b[0m\x1b[2m:\x1b[0m "
       "Request completed status=404 path=/x\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    format_line(line, r, c.style);
    EXPECT_EQ(line, c.expected);
  }

  // Without spans or fields their separators must vanish too, leaving no stray colon or trailing
  // space.
  Record plain;
  plain.level = Level::Info;
  plain.target = "kelp";
  plain.message = "Starting";
  plain.time = r.time;
  std::string line;
  format_line(line, plain, {false, false});
  EXPECT_EQ(line, "2025-01-31T00:00:00.000000Z  INFO kelp: Starting\n");
}

// The output is process-wide and installed once, so one test covers it.
TEST(LogOutput, FilterSpansAndThreads) {
  EXPECT_FALSE(enabled(Level::Error, "kelp"));  // nothing before install
  info("kelp", "dropped {}", 1);

  ASSERT_TRUE(install({*Filter::parse("kelp=debug,kelp::quiet=error"), {false, false}}));
  // The second install must be refused and its filter ignored; under trace, the lines marked
  // filtered below would appear in the output.
  EXPECT_FALSE(install({*Filter::parse("trace"), {false, false}}));

  testing::internal::CaptureStdout();
  {
    SpanGuard outer(Level::Info, "kelp::server", "request", {{"id", 7}});
    info("kelp", "inside {}", "outer");
    {
      Span hidden(Level::Trace, "kelp", "hidden");  // below the filter
      EXPECT_TRUE(hidden.disabled());
      // Entering a disabled span must change nothing: the nested line shows request and step, with
      // no trace of hidden between them.
      auto entered = hidden.enter();
      SpanGuard inner(Level::Debug, "kelp", "step");
      warn("kelp::x", "nested");
    }
    // Refused by the closer directive kelp::quiet=error, although kelp=debug alone would admit it.
    debug("kelp::quiet", "filtered");
    trace("kelp", "filtered");
    event(Level::Error, "kelp::http", "done", {{"status", 500}});
  }
  info("kelp", "after");
  // spdlog records pass the same filter and layout.
  forward_spdlog(Filter::parse("kelp=debug,kelp::quiet=error")->most_verbose());
  // Comes out under the target kelp, as the last expected line shows.
  spdlog::info("via {}", "spdlog");
  spdlog::trace("filtered");
  std::string out = testing::internal::GetCapturedStdout();

  // Times differ on each run, so just their form is matched. As regex_match must cover the whole
  // capture, any extra line fails the test as well.
  const std::string ts = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )";
  std::regex expected(ts + R"( INFO request\{id=7\}: kelp: inside outer\n)" + ts +
                      R"( WARN request\{id=7\}:step: kelp::x: nested\n)" + ts +
                      R"(ERROR request\{id=7\}: kelp::http: done status=500\n)" + ts +
                      R"( INFO kelp: after\n)" + ts + R"( INFO kelp: via spdlog\n)");
  EXPECT_TRUE(std::regex_match(out, expected)) << out;

  // Lines from several threads stay whole and carry their own thread's span.
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Opened inside the thread, so the current span has to be tracked per thread for the lines
      // below to carry the right n.
      SpanGuard span(Level::Info, "kelp", "worker", {{"n", t}});
      for (int i = 0; i < 50; ++i) info("kelp", "thread {} line {}", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(testing::internal::GetCapturedStdout());
  std::regex line_form(ts + R"( INFO worker\{n=(\d)\}: kelp: thread (\d) line \d+)");
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
    // The first digit comes from the span and the second from the message, so a mismatch means
    // that a line took another thread's span.
    EXPECT_EQ(m[1], m[2]);
  }
  // Four threads write 50 lines each; a lost line would lower the count, and a torn one would
  // already have failed the pattern.
  EXPECT_EQ(count, 200);
}

}  // namespace
}  // namespace kelp::log
