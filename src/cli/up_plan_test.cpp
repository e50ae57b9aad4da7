/*
 * Runs plan_up on a small fixed project list and compares the outcome as one string, so that plans
 * and refusals fit in the same table. The first test covers the choice of project and services and
 * their order, the second a list with one project or none.
 */
#include "cli/up_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldora::cli {
namespace {

// The shape of `get_project_options`: {project: {id, name, services: [...]}, ...} per project.
Json options() {
  // The services are not listed in launch order (api stands before db, which it needs), and web
  // also depends on an id that no service here has, which must not stop the plan.
  return Json::parse(R"([
    {"project": {"id": "shop", "name": "Shop", "services": [
      {"id": "api", "displayName": "API Server", "dependsOn": ["db"]},
      {"id": "db", "displayName": "Database", "dependsOn": []},
      {"id": "web", "displayName": "Web", "dependsOn": ["api", "elsewhere"]}]}},
    {"project": {"id": "shop-2", "name": "Shop", "services": []}},
    {"project": {"id": "blog", "name": "My Blog", "services": [
      {"id": "hugo", "displayName": "Hugo", "dependsOn": []}]}}
  ])");
}

// The prefix keeps a refusal from passing as a plan. project_name is left out of the text, so
// these tests do not check it.
std::string describe(const std::expected<UpPlan, std::string>& plan) {
  if (!plan) return "error: " + plan.error();
  std::string text = plan->project_id + ":";
  for (const auto& s : plan->services) text += " " + s.id;
  return text;
}

TEST(UpPlan, ChoosesTheProjectAndServicesAndTheirOrder) {
  struct Case {
    const char* what;
    std::optional<std::string> project;
    std::vector<std::string> services;
    std::string expected;
  };
  // "shop" finds a project by id although two are named Shop, while "Shop" is ambiguous: ids match
  // by exact case, names in any case. Choosing api alone does not add db, on which it depends.
  const std::vector<Case> cases = {
      {"all services in launch order", "shop", {}, "shop: db api web"},
      {"by name, ignoring case", "my blog", {}, "blog: hugo"},
      {"chosen services keep the dependency order", "shop", {"web", "db"}, "shop: db web"},
      {"a service by display name", "shop", {"api server"}, "shop: api"},
      {"an id wins over a name", "shop-2", {}, "error: project shop-2 has no services"},
      {"a name two projects share",
       "Shop",
       {},
       "error: several projects are named \"Shop\"; name one by id:\n  shop  (Shop)\n  shop-2  "
       "(Shop)"},
      {"no project named while there are several",
       std::nullopt,
       {},
       "error: there are several projects in DIR; name one:\n  shop  (Shop)\n  shop-2  (Shop)\n"
       "  blog  (My Blog)"},
      {"an unknown project",
       "nowhere",
       {},
       "error: no project \"nowhere\" in DIR; projects:\n  shop  (Shop)\n  shop-2  (Shop)\n  "
       "blog  (My Blog)"},
      {"an unknown service",
       "shop",
       {"cache"},
       "error: no service \"cache\" in project shop; its services: api db web"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(plan_up(options(), c.project, c.services, "DIR")), c.expected) << c.what;
  }
}

TEST(UpPlan, TakesTheOnlyProjectWhenNoneIsNamed) {
  // Index 2 is blog; the array holds its own copy, since the parsed list is gone after this
  // statement.
  const Json one = Json::array({options()[2]});
  EXPECT_EQ(describe(plan_up(one, std::nullopt, {}, "DIR")), "blog: hugo");
  EXPECT_EQ(describe(plan_up(Json::array(), std::nullopt, {}, "DIR")),
            "error: there are no projects in DIR");
}

}  // namespace
}  // namespace keldora::cli
