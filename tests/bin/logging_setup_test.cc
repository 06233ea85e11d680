/*
 * Checks how log_settings turns the two flags and two optional texts into a filter and a style.
 * The texts are passed in as values, so no test has to change the process environment.
 */
#include "bin/logging_setup.h"

#include <gtest/gtest.h>

namespace kelp {
namespace {

using log::Level;

TEST(LoggingSetup, FilterFromFlagsUnlessTheVariableParses) {
  struct Case {
    bool verbose, quiet;
    // Nullopt stands for an unset variable, which the cases keep apart from an empty one.
    std::optional<std::string> kelp_log;
    Level level;
    const char* target;
    bool admitted;
  };
  // Each row asks whether one message, given by level and target, gets through. The "asio" row
  // shows that a foreign target stays silent even for errors.
  const Case cases[] = {
      {false, false, std::nullopt, Level::Info, "kelp::server", true},
      {false, false, std::nullopt, Level::Debug, "kelp", false},
      {false, false, std::nullopt, Level::Error, "asio", false},
      {false, true, std::nullopt, Level::Info, "kelp", false},
      {false, true, std::nullopt, Level::Warn, "kelp", true},
      {true, true, std::nullopt, Level::Debug, "kelp", true},  // verbose wins
      {true, false, std::nullopt, Level::Trace, "kelp", false},
      {false, false, "kelp=trace", Level::Trace, "kelp::rsc", true},
      {true, false, "kelp=error", Level::Warn, "kelp", false},  // the variable replaces the flags
      {false, true, "kelp=nonsense", Level::Info, "kelp", false},  // unparsable: flags decide
      {false, false, "", Level::Info, "kelp", true},
      {false, false, std::string("kelp=\xff"), Level::Info, "kelp", true},  // not UTF-8
  };
  for (const Case& c : cases) {
    auto settings = log_settings(c.verbose, c.quiet, c.kelp_log, std::nullopt);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->filter.enabled(c.level, c.target), c.admitted)
        << c.verbose << c.quiet << " " << c.kelp_log.value_or("<unset>") << " " << c.target;
    // Follows the flag alone, even in rows where the variable has replaced the filter.
    EXPECT_EQ(settings->style.show_source, c.verbose);
  }
}

TEST(LoggingSetup, NoColorSwitch) {
  struct Case {
    std::optional<std::string> no_color;
    bool color;
  };
  // An empty value, or one that is not UTF-8, counts as unset and leaves color on.
  const Case cases[] = {{std::nullopt, true}, {"1", false}, {"", true}, {std::string("\xff"), true}};
  for (const Case& c : cases) {
    EXPECT_EQ(log_settings(false, false, std::nullopt, c.no_color)->style.color, c.color)
        << c.no_color.value_or("<unset>");
  }
}

}  // namespace
}  // namespace kelp
