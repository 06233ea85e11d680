// Captures the log lines written while a scope runs, as "LEVEL target: message".
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "util/log.h"

namespace kelp::testing {

class LogCapture {
 public:
  LogCapture() {
    static const bool installed =
        log::install({*log::Filter::parse("kelp=debug"), log::LineStyle{false, false}});
    (void)installed;
    ::testing::internal::CaptureStdout();
  }

  // Lines without their timestamps, in order.
  std::vector<std::string> lines() {
    std::istringstream in(::testing::internal::GetCapturedStdout());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      auto start = line.find("Z ");
      start = line.find_first_not_of(' ', start == std::string::npos ? 0 : start + 2);
      out.push_back(line.substr(start));
    }
    return out;
  }
};

}  // namespace kelp::testing
