/*
 * Exercises Result through one helper that yields a value or a string error and one that yields
 * bare success or an error, then covers identical value and error types and move-only contents.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "util/result.h"

namespace kelp {
namespace {

Result<int, std::string> half(int n) {
  if (n % 2 != 0) return Err(std::string("odd"));
  return n / 2;
}

Result<void, std::string> check(bool good) {
  if (!good) return make_error("bad");
  return Ok{};
}

TEST(ResultTest, ValueOrError) {
  auto ok = half(4);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), 2);
  EXPECT_EQ(*ok, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd");
  EXPECT_EQ(bad.value_or(-1), -1);

  EXPECT_TRUE(check(true).ok());
  EXPECT_EQ(check(false).error(), "bad");

  // Same type on both sides stays unambiguous.
  Result<std::string, std::string> v = std::string("v");
  // Err marks the error side, which the type alone cannot do when both sides are strings.
  Result<std::string, std::string> e = Err(std::string("e"));
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(e.error(), "e");
}

TEST(ResultTest, MoveOnlyValues) {
  Result<std::unique_ptr<int>, std::unique_ptr<int>> r = std::make_unique<int>(7);
  // A unique_ptr cannot be copied, so value() is called on an rvalue to move it out.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
  Result<void, std::unique_ptr<int>> e = Err(std::make_unique<int>(9));
  EXPECT_EQ(*std::move(e).error(), 9);
}

}  // namespace
}  // namespace kelp
