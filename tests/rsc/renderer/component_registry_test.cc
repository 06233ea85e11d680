// The registry's records, its dependency-first load order and its cycle
// warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rsc/renderer/component_registry.h"

namespace kelp::rsc {
namespace {

// Source and code are the same in each record, as these tests look at ids, dependencies and load
// state.
ComponentRecord record(std::string id, std::vector<std::string> deps = {}) {
  ComponentRecord r;
  r.id = std::move(id);
  r.source = "source";
  r.transformed_code = "code";
  r.dependencies = std::move(deps);
  return r;
}

// Gives list.size() for an absent id, which the load order test uses to check absence.
std::size_t position(const std::vector<std::string>& list, const std::string& id) {
  return static_cast<std::size_t>(std::find(list.begin(), list.end(), id) - list.begin());
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ComponentRegistry, ReRegistrationStartsAgainUnloadedAndNotAClient) {
  ComponentRegistry reg;
  reg.register_component_record(record("A"));
  reg.mark_component_loaded("A");
  reg.mark_client_component("A", "/src/A.tsx", "default");
  // Marking an id that has no record must not create one.
  reg.mark_client_component("Ghost", "/src/G.tsx", "default");
  EXPECT_TRUE(reg.is_component_loaded("A"));
  EXPECT_TRUE(reg.is_client_component("A"));
  EXPECT_FALSE(reg.has_component_record("Ghost"));
  // The new record replaces the old along with its state: loaded flag, client flag and client path
  // all start afresh.
  reg.register_component_record(record("A"));
  EXPECT_FALSE(reg.is_component_loaded("A"));
  EXPECT_FALSE(reg.is_client_component("A"));
  EXPECT_FALSE(reg.find_component_record("A")->client_file_path.has_value());
  EXPECT_FALSE(reg.has_component_record("a"));
}

TEST(ComponentRegistry, LoadOrderPutsUnloadedDependenciesFirstAndWalksThroughLoadedOnes) {
  ComponentRegistry reg;
  // With page loaded, the walk from shell still passes through it to card and format, giving
  // format, card, shell. The unregistered dependency is skipped, and the repeated one in card is
  // listed once in the order but stays twice in the record.
  reg.register_component_record(record("page", {"card", "format", "unregistered"}));
  reg.register_component_record(record("card", {"format", "format"}));
  reg.register_component_record(record("format"));
  reg.register_component_record(record("shell", {"page"}));
  reg.mark_component_loaded("page");
  const auto order = reg.component_load_order();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(position(order, "page"), order.size());
  EXPECT_LT(position(order, "format"), position(order, "card"));
  EXPECT_LT(position(order, "card"), position(order, "shell"));
  EXPECT_EQ(reg.find_component_record("card")->dependencies.size(), 2u);

  for (const char* id : {"card", "format", "shell"}) reg.mark_component_loaded(id);
  EXPECT_TRUE(reg.component_load_order().empty());
}

TEST(ComponentRegistry, AFailedComponentAndWhatImportsItStayOutOfTheLoadOrderUntilRegisteredAgain) {
  ComponentRegistry reg;
  reg.register_component_record(record("spin"));
  reg.register_component_record(record("page", {"spin"}));
  reg.register_component_record(record("shell", {"page"}));
  reg.register_component_record(record("card"));
  reg.mark_component_failed("spin");
  EXPECT_TRUE(reg.is_component_failed("spin"));
  // A failed spin also holds back page, which imports it, and shell, which imports page. Only card
  // is independent of it.
  EXPECT_EQ(reg.component_load_order(), std::vector<std::string>{"card"});
  EXPECT_TRUE(reg.has_component_record("spin"));

  // Registering again is what clears the failure, and the whole chain returns to the order.
  reg.register_component_record(record("spin"));
  EXPECT_FALSE(reg.is_component_failed("spin"));
  const auto order = reg.component_load_order();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_LT(position(order, "spin"), position(order, "page"));
  EXPECT_LT(position(order, "page"), position(order, "shell"));
}

TEST(ComponentRegistry, CyclesWarnOnceWhereTheWalkClosesThemAndStillListEveryone) {
  ComponentRegistry reg;
  reg.register_component_record(record("self", {"self"}));
  ::testing::internal::CaptureStderr();
  auto order = reg.component_load_order();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(order, std::vector<std::string>{"self"});
  EXPECT_EQ(count(err, "Warning: Circular dependency detected for component: self\n"), 1u);

  ComponentRegistry pair;
  // If the walk starts at A, it goes to B, meets A still in progress, warns about A, then lists B
  // before A. Starting at B swaps the names, so the check below takes the name from the result.
  pair.register_component_record(record("A", {"B"}));
  pair.register_component_record(record("B", {"A"}));
  ::testing::internal::CaptureStderr();
  order = pair.component_load_order();
  err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(count(err, "Circular dependency"), 1u);
  // The warning names the first one walked, which comes out last.
  EXPECT_NE(err.find("component: " + order[1]), std::string::npos);
}

TEST(ComponentRegistry, RemovalAndDependentsFollowTheRecords) {
  ComponentRegistry reg;
  reg.register_component_record(record("format"));
  reg.register_component_record(record("card", {"format"}));
  reg.register_component_record(record("page", {"card"}));
  auto dependents = reg.transitive_dependents("format");
  // Sorted because the order of dependents is not part of what is tested.
  std::sort(dependents.begin(), dependents.end());
  EXPECT_EQ(dependents, (std::vector<std::string>{"card", "page"}));
  // Page still names card, but the path from format to page ran through card's record and ends
  // with it. Removing an id that was never there changes nothing.
  reg.remove_component_record("card");
  reg.remove_component_record("never");
  EXPECT_TRUE(reg.transitive_dependents("format").empty());
  EXPECT_EQ(reg.ids().size(), 2u);
}

TEST(ComponentRegistry, LoadsOfAnEarlierRuntimeInstanceAreForgotten) {
  ComponentRegistry reg;
  reg.register_component_record(record("A"));
  reg.register_component_record(record("B"));
  // The number is the runtime instance that did the load. Forgetting loads before 2 drops A and
  // keeps B; the result tells whether anything was dropped, so the second call gives false.
  reg.mark_component_loaded("A", 1);
  reg.mark_component_loaded("B", 2);
  EXPECT_TRUE(reg.forget_loads_before(2));
  EXPECT_FALSE(reg.is_component_loaded("A"));
  EXPECT_TRUE(reg.is_component_loaded("B"));
  EXPECT_FALSE(reg.forget_loads_before(2));
}

}  // namespace
}  // namespace kelp::rsc
