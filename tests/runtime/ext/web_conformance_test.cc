// Conformance tables run through a runtime instance: every encoding label,
// URL parsing data, a structured clone battery and the web-platform-tests
// URL, IDNA and URLPattern data. Prints the pass counts of each area.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "runtime/ext/web_runtime_support.h"
#include "util/json.h"

namespace kelp::runtime {
namespace {

std::string read_data(const std::string& name) {
  std::ifstream in(std::string(KELP_SOURCE_DIR) + "/tests/runtime/ext/conformance/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs a table runner in a runtime instance and prints the pass counts of
// each area it answers. Every failure must be a known one, and each area
// passes at least `min_percent` of the cases that are not known to fail.
void check_areas(const std::string& code, std::size_t areas_expected, const std::set<std::string>& known = {},
                 std::int64_t min_percent = 100) {
  auto rt = testing::make_web_runtime();
  ASSERT_NE(rt, nullptr);
  const std::string result = testing::eval_async(*rt, code);
  auto areas = json::parse(result);
  ASSERT_TRUE(areas) << result;
  ASSERT_EQ(areas->as_object().size(), areas_expected) << result;
  for (const auto& [area, counts] : areas->as_object()) {
    const auto passed = counts.at("passed").as_int64();
    const auto total = counts.at("total").as_int64();
    std::cout << "web conformance, " << std::string(area) << ": " << passed << " of " << total << " pass\n";
    std::int64_t known_failed = 0;
    for (const auto& name : counts.at("failed").as_array()) {
      const bool is_known = known.contains(std::string(name.as_string()));
      known_failed += is_known;
      EXPECT_TRUE(is_known) << std::string(area) << " failed: " << json::to_string(name);
    }
    EXPECT_GE(passed * 100, (total - known_failed) * min_percent) << std::string(area);
  }
}

TEST(WebConformance, EveryAreaPasses) {
  check_areas("return await (" + read_data("runner.js") + ")(" + read_data("encoding_labels.json") + ", " +
                  read_data("urltestdata.json") + ", " + read_data("structured_clone_battery.js") + ")",
              3);
}

// The web-platform-tests URL data (see conformance/wpt/README.md). Nothing
// fails but the known cases (patterns that need the RegExp `v` flag, which
// this V8 lacks), and each file passes at least 99% of the rest.
TEST(WebConformance, UrlPlatformTestData) {
  const std::set<std::string> known = {
      R"x([{"pathname":"/([[a-z]--a])"}] [{"pathname":"/a"}])x",
      R"x([{"pathname":"/([[a-z]--a])"}] [{"pathname":"/z"}])x",
      R"x([{"pathname":"/([\\d&&[0-1]])"}] [{"pathname":"/0"}])x",
      R"x([{"pathname":"/([\\d&&[0-1]])"}] [{"pathname":"/3"}])x",
  };
  check_areas("return (" + read_data("url_wpt_runner.js") + ")(" + read_data("wpt/IdnaTestV2.json") + ", " +
                  read_data("wpt/toascii.json") + ", " + read_data("wpt/setters_tests.json") + ", " +
                  read_data("wpt/urlpatterntestdata.json") + ")",
              4, known, 99);
}

}  // namespace
}  // namespace kelp::runtime
