/*
 * Checks dependency_order against a table of small projects, comparing service ids rather than
 * indexes so that each row reads as a start order.
 */
#include "cli/dependency_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldora::cli {
namespace {

std::vector<std::string> ordered_ids(const std::vector<ServiceDependencies>& services) {
  std::vector<std::string> ids;
  for (const size_t index : dependency_order(services)) ids.push_back(services[index].id);
  return ids;
}

TEST(DependencyOrder, MatchesThePagesLaunchOrder) {
  struct Case {
    const char* what;
    std::vector<ServiceDependencies> services;
    std::vector<std::string> expected;
  };
  // In the cycle row the walk goes a, b, c and meets a on its path, so c finishes first, then b,
  // then a. In the repeated row the third entry's dependency on b is ignored along with the entry;
  // otherwise b would come first.
  const std::vector<Case> cases = {
      {"the demonstration project: frontend on backend, backend on db and storage",
       {{"backend", {"db", "storage"}}, {"db", {}}, {"frontend", {"backend"}}, {"storage", {}}},
       {"db", "storage", "backend", "frontend"}},
      {"no dependencies keep list order", {{"b", {}}, {"a", {}}, {"c", {}}}, {"b", "a", "c"}},
      {"a cycle is cut where the walk meets the path",
       {{"a", {"b"}}, {"b", {"c"}}, {"c", {"a"}}},
       {"c", "b", "a"}},
      {"a service that depends on itself", {{"a", {"a"}}, {"b", {}}}, {"a", "b"}},
      {"unknown ids are skipped", {{"web", {"nowhere", "api"}}, {"api", {}}}, {"api", "web"}},
      {"a shared dependency comes once",
       {{"web", {"api", "db"}}, {"api", {"db"}}, {"db", {}}},
       {"db", "api", "web"}},
      {"a repeated id counts once", {{"a", {}}, {"b", {}}, {"a", {"b"}}}, {"a", "b"}},
      {"nothing", {}, {}},
  };
  // EXPECT_EQ lets later rows run after a failure, and `what` names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(ordered_ids(c.services), c.expected) << c.what;
}

}  // namespace
}  // namespace keldora::cli
