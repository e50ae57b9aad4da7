/*
 * Checks the mapping against real cores: a project goes from one data directory through the
 * written file text into a second one and is compared field by field, a refused import has to
 * leave the project count as it was, and `stored_directory` is tried on a table of paths. The
 * fixture's `invoker` turns a core's dispatcher into the `Invoke` that `import_definition`
 * expects. The text is passed along in memory, so no project file is written to disk.
 */
#include "project_file/mapping.hpp"

#include <gtest/gtest.h>

#include "core/core.hpp"
#include "testing/testing.hpp"

namespace keldora::project_file {
namespace {

namespace fs = std::filesystem;

class MappingTest : public ::testing::Test {
 protected:
  std::unique_ptr<Core> open(const fs::path& data_dir) {
    auto core = Core::open({.data_dir = data_dir, .events = nullptr, .stop_left_running = false});
    EXPECT_TRUE(core) << core.error();
    return core ? std::move(*core) : nullptr;
  }

  // Holds the core by reference, so the returned function must not outlive it. Only the error's
  // text is passed on and its code is dropped, because `Invoke` reports errors as plain strings.
  static Invoke invoker(Core& core) {
    return [&core](const std::string& name, Json args) -> std::expected<Json, std::string> {
      auto result = core.dispatcher().call_blocking(name, std::move(args));
      if (!result) return std::unexpected(result.error().text);
      return std::move(*result);
    };
  }

  static Json call(Core& core, const std::string& name, Json args) {
    auto result = invoker(core)(name, std::move(args));
    EXPECT_TRUE(result) << name << ": " << result.error();
    return result ? *result : Json();
  }

  static Json option_named(Core& core, const std::string& id) {
    for (const auto& option : call(core, "get_project_options", Json::object())) {
      if (option["project"]["id"] == id) return option;
    }
    ADD_FAILURE() << "no project " << id;
    return Json();
  }

  testing::TempDir first_dir_;
  testing::TempDir second_dir_;
  testing::TempDir checkout_;
};

// A project with every stored field, written out and read into another data directory: every
// field but the ids (and the statuses, which the file does not hold) comes back equal.
TEST_F(MappingTest, ProjectThroughTheFileIntoAnotherDatabaseKeepsEveryField) {
  // This folder is never created: the mapping handles paths as text, so only its name matters. It
  // has to be the same for writing and importing, or the relative directories would come back as
  // different absolute ones.
  const fs::path folder = checkout_.path() / "shop";
  auto first = open(first_dir_.path());
  ASSERT_TRUE(first);
  const Json project = call(
      *first, "create_project",
      {{"payload",
        {{"name", "Shop"}, {"description", "The shop and its API"}, {"tags", {"web", "team"}}}}});
  const std::string project_id = project["project"]["id"];
  const auto add = [&](Json payload) {
    payload["projectId"] = project_id;
    return call(*first, "create_service", {{"payload", std::move(payload)}});
  };
  const Json db = add({{"name", "Postgres"},
                       {"commands", {"docker run postgres"}},
                       {"directory", (folder / "db").string()},
                       {"port", "5432"},
                       {"readiness", {{"kind", "port"}}},
                       {"restart", "always"}});
  // Includes an environment variable with an empty value, which must come back as an empty string
  // rather than vanish from the file.
  const Json api = add({{"name", "API server"},
                        {"description", "Serves /api"},
                        {"commands", {"npm install", "npm run dev"}},
                        {"directory", folder.string()},
                        {"port", "3000"},
                        {"readiness",
                         {{"kind", "http"},
                          {"target", "http://localhost:3000/health"},
                          {"timeoutSeconds", 30},
                          {"intervalMs", 500}}},
                        {"restart", "on-failure"},
                        {"env", {{"NODE_ENV", "development"}, {"EMPTY", ""}}},
                        {"envFile", ".env"},
                        {"tags", {"backend"}}});
  // Same shown name as the API: numbered in the file.
  add({{"name", "API server"},
       {"commands", {"tail -f /dev/null"}},
       {"directory", "/elsewhere/logs"},
       {"port", "CONVEX"},
       {"readiness", {{"kind", "log"}, {"target", "ready"}}}});
  call(*first, "update_service",
       {{"payload",
         {{"projectId", project_id},
          {"serviceId", api["id"]},
          {"displayName", "API server"},
          {"description", "Serves /api"},
          {"directory", folder.string()},
          {"commands", {"npm install", "npm run dev"}},
          {"port", "3000"},
          {"dependsOn", {db["id"]}}}}});

  // Read after the update, so that the snapshot includes the dependency on Postgres; the creates
  // above were sent without it.
  const Json before = option_named(*first, project_id);
  const std::string text = write_project_file(definition_from_option(before, folder));
  EXPECT_NE(text.find("directory: db\n"), std::string::npos) << text;
  EXPECT_NE(text.find("directory: .\n"), std::string::npos) << text;
  EXPECT_NE(text.find("dependsOn: [Postgres]"), std::string::npos) << text;
  // The first service keeps the plain key `API server`; the second is keyed `API server (2)` and
  // carries its real name in `displayName`, from which the import restores it.
  EXPECT_NE(text.find("  API server (2):\n    displayName: API server\n"), std::string::npos)
      << text;

  const auto parsed = parse_project_file(text);
  ASSERT_TRUE(parsed) << parsed.error().front().text();
  auto second = open(second_dir_.path());
  ASSERT_TRUE(second);
  const auto imported = import_definition(*parsed, folder, invoker(*second));
  ASSERT_TRUE(imported) << imported.error();
  const Json after = option_named(*second, *imported);

  EXPECT_EQ(after["description"], before["description"]);
  EXPECT_EQ(after["tags"], before["tags"]);
  EXPECT_EQ(after["project"]["name"], before["project"]["name"]);
  const Json& services_before = before["project"]["services"];
  const Json& services_after = after["project"]["services"];
  ASSERT_EQ(services_after.size(), services_before.size());
  // Pairing by index relies on the order being kept: the definition follows the stored order, and
  // the import creates the services in that order.
  for (size_t i = 0; i < services_before.size(); ++i) {
    Json expected = services_before[i];
    Json actual = services_after[i];
    // Ids are chosen by the database that stores the service; the dependency is compared by the
    // shown name of the service it names.
    for (const char* key : {"id", "name"}) {
      expected.erase(key);
      actual.erase(key);
    }
    // Both sides are reduced to the same form: an empty list stays empty and any other becomes
    // ["Postgres"], the only dependency in this project. The loop below ties the new id to that
    // name.
    expected["dependsOn"] = expected["dependsOn"].empty() ? Json::array() : Json{"Postgres"};
    for (const auto& dependency : actual["dependsOn"]) {
      for (const auto& service : services_after) {
        if (service["id"] == dependency) {
          EXPECT_EQ(service["displayName"], "Postgres");
        }
      }
    }
    actual["dependsOn"] = actual["dependsOn"].empty() ? Json::array() : Json{"Postgres"};
    EXPECT_EQ(actual, expected) << i;
  }
  // Writing the imported project gives the same text byte for byte. This would fail if the
  // duplicate name were keyed by its id, which differs between the two databases.
  EXPECT_EQ(write_project_file(definition_from_option(after, folder)), text);
}

// A refusal of the store after the project exists leaves no half-made project behind.
TEST_F(MappingTest, RefusedServiceRemovesTheNewProject) {
  auto core = open(first_dir_.path());
  ASSERT_TRUE(core);
  const size_t projects = call(*core, "get_project_options", Json::object()).size();
  ProjectDefinition definition{.name = "Broken", .description = {}, .tags = {}, .services = {}};
  // A valid service comes first, so that the refusal arrives when the project and one service are
  // already stored and there is something to undo.
  definition.services.push_back({.name = "ok", .commands = {"true"}});
  // The file reader refuses this; a definition made in code reaches the store's rule.
  definition.services.push_back({.name = "bad", .commands = {"true"}, .restart = "sometimes"});
  const auto imported = import_definition(definition, checkout_.path(), invoker(*core));
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(),
            "services.bad: validation error: Unknown restart policy \"sometimes\": expected "
            "never, on-failure or always");
  EXPECT_EQ(call(*core, "get_project_options", Json::object()).size(), projects);
}

TEST(StoredDirectoryTest, RelativeToTheFileFolder) {
  struct Case {
    const char* written;
    const char* stored;
  };
  // `.` and `api/` check that no trailing slash is left: `.` normalizes to `/work/shop/` and is
  // then cut to `/work/shop`. The last two are already absolute or start with `~` and pass
  // unchanged.
  for (const auto& c : std::vector<Case>{{".", "/work/shop"},
                                         {"api/", "/work/shop/api"},
                                         {"../shared", "/work/shared"},
                                         {"/opt/db", "/opt/db"},
                                         {"~/code", "~/code"}}) {
    EXPECT_EQ(stored_directory(c.written, "/work/shop"), c.stored) << c.written;
  }
}

}  // namespace
}  // namespace keldora::project_file
