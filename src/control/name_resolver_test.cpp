/*
 * Checks the resolvers against a fixed set of projects and services whose ids and names collide.
 * The first test runs a table: each case resolves a project and, if it names one, a service, then
 * reduces the outcome to one string, either the ids found or the refusal, so that matches and
 * errors are compared the same way. The second test covers a list of one project and an empty
 * list.
 */
#include "control/name_resolver.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace keldora::control {
namespace {

// The shape of `get_project_options`.
Json options() {
  // The table depends on these overlaps: two projects are named "Shop", "db" is the id of one
  // service and the display name of another, and "Jobs" and "JOBS" differ only in case. So "Jobs"
  // finds worker alone, while "jobs" has no exact match and ties worker with mailer.
  return Json::parse(R"([
    {"project": {"id": "shop", "name": "Shop", "services": [
      {"id": "api", "name": "api", "displayName": "API Server"},
      {"id": "db", "name": "postgres", "displayName": "Database"},
      {"id": "web", "name": "web", "displayName": "db"},
      {"id": "worker", "name": "Jobs", "displayName": "Worker"},
      {"id": "mailer", "name": "JOBS", "displayName": "Mail"}]}},
    {"project": {"id": "shop-2", "name": "Shop", "services": []}},
    {"project": {"id": "blog", "name": "My Blog", "services": []}},
    {"project": {"id": "Docs", "name": "docs site", "services": []}}
  ])");
}

TEST(NameResolver, FindsProjectsAndServicesByIdThenNameThenIgnoringCase) {
  struct Case {
    const char* what;
    std::optional<std::string> project;
    // Without a service the case ends at the project, and a match is expected as its id alone.
    std::optional<std::string> service;
    std::string expected;  // the ids found, or the refusal
  };
  const std::vector<Case> cases = {
      {"a project by id", "blog", std::nullopt, "blog"},
      {"a project by name", "My Blog", std::nullopt, "blog"},
      {"a project by name ignoring case", "my blog", std::nullopt, "blog"},
      {"an id wins over a name", "shop-2", std::nullopt, "shop-2"},
      {"an id is matched exactly", "docs", std::nullopt,
       "no project \"docs\" in DIR; projects:\n  shop  (Shop)\n  shop-2  (Shop)\n  blog  (My "
       "Blog)\n  Docs  (docs site)"},
      {"a name two projects share", "Shop", std::nullopt,
       "several projects are named \"Shop\"; name one by id:\n  shop  (Shop)\n  shop-2  (Shop)"},
      {"no project named while there are several", std::nullopt, std::nullopt,
       "there are several projects in DIR; name one:\n  shop  (Shop)\n  shop-2  (Shop)\n  blog  "
       "(My Blog)\n  Docs  (docs site)"},
      {"a service by id", "shop", "api", "shop/api"},
      {"an id wins over a display name", "shop", "db", "shop/db"},
      {"a service by name", "shop", "postgres", "shop/db"},
      {"a service by display name", "shop", "API Server", "shop/api"},
      {"a service by display name ignoring case", "shop", "api server", "shop/api"},
      {"an exact name wins over one ignoring case", "shop", "Jobs", "shop/worker"},
      {"names two services share ignoring case", "shop", "jobs",
       "several services of project shop are named \"jobs\"; name one by id: worker mailer"},
      {"an unknown service", "shop", "cache",
       "no service \"cache\" in project shop; its services: api db web worker mailer"},
      {"a project without services", "blog", "x",
       "no service \"x\" in project blog; its services: none"},
  };
  // Kept in a variable for the whole loop, because the resolved pointers point into it.
  const Json all = options();
  for (const auto& c : cases) {
    std::string found;
    const auto project = resolve_project(all, c.project, "DIR");
    if (!project) {
      found = project.error();
    } else if (!c.service) {
      found = text_at(**project, "id");
    } else if (const auto service = resolve_service(**project, *c.service); !service) {
      found = service.error();
    } else {
      found = text_at(**project, "id") + "/" + text_at(**service, "id");
    }
    EXPECT_EQ(found, c.expected) << c.what;
  }
}

TEST(NameResolver, TakesTheOnlyProjectWhenNoneIsNamed) {
  // Index 2 is the blog project. The array holds its own copy, so the temporary from options() may
  // go while `project` still points into `one`.
  const Json one = Json::array({options()[2]});
  const auto project = resolve_project(one, std::nullopt, "DIR");
  ASSERT_TRUE(project);
  EXPECT_EQ(text_at(**project, "id"), "blog");
  EXPECT_EQ(resolve_project(Json::array(), std::nullopt, "DIR").error(),
            "there are no projects in DIR");
  // With no projects to offer, the refusal ends after the directory, without the "; projects:"
  // list.
  EXPECT_EQ(resolve_project(Json::array(), "x", "DIR").error(), "no project \"x\" in DIR");
}

}  // namespace
}  // namespace keldora::control
