// Conformance tables run through a runtime instance: every encoding label,
// URL parsing data and a structured clone battery. Prints the pass counts
// of each area and expects every case to pass.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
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

TEST(WebConformance, EveryAreaPasses) {
  auto rt = testing::make_web_runtime();
  ASSERT_NE(rt, nullptr);
  const std::string code = "return await (" + read_data("runner.js") + ")(" + read_data("encoding_labels.json") +
                           ", " + read_data("urltestdata.json") + ", " + read_data("structured_clone_battery.js") +
                           ")";
  const std::string result = testing::eval_async(*rt, code);
  auto areas = json::parse(result);
  ASSERT_TRUE(areas) << result;
  ASSERT_EQ(areas->as_object().size(), 3u) << result;
  for (const auto& [area, counts] : areas->as_object()) {
    const auto passed = counts.at("passed").as_int64();
    const auto total = counts.at("total").as_int64();
    std::cout << "web conformance, " << std::string(area) << ": " << passed << " of " << total << " pass\n";
    EXPECT_EQ(passed, total) << std::string(area) << " failed: " << json::to_string(counts.at("failed"));
  }
}

}  // namespace
}  // namespace kelp::runtime
