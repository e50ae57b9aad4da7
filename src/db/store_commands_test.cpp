// The store commands as the page calls them: command name and JSON in, JSON or error text out,
// against a real, freshly seeded database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <thread>

#include "db/test_fixture.hpp"

namespace keldora::db {
namespace {

using testing_support::StoreTest;

// One call. With an empty `pointer`, `expected` is the whole reply: the compact JSON result or
// "error: " + the error text. Otherwise it is the compact JSON found at that pointer of the result.
struct Step {
  std::string_view command;
  std::string_view args;
  // Compared as exact text, so key order and spacing count: a reply with the same members in
  // another order fails.
  std::string_view expected;
  // A step that expects an error must leave this empty, because a step with a pointer requires the
  // call to succeed.
  std::string_view pointer = "";
};

// The steps run in order on one database, so a later step sees what an earlier one wrote: the
// "paused" case stores a status and then reads it back through get_project. Nothing carries over
// from one case to the next.
struct Case {
  std::string_view what;
  std::vector<Step> steps;
};

// Built on the first call and kept for the whole run. The views in it point at string literals,
// which live as long as the program, so a step made from a temporary string would dangle. Texts
// holding `)"`, as in "Database (Convex)", use the delimiter R"j(...)j", because a plain raw
// string would end at that point.
const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"a name outside the table",
       {{"get_projects", "{}", "error: command get_projects not found"}}},
      {"an unknown project",
       {{"get_project", R"({"projectId":"nope"})", "error: Project not found"}}},
      {"ids are not trimmed on reads",
       {{"get_project", R"({"projectId":" tindrake"})", "error: Project not found"}}},
      {"a projectId of the wrong type",
       {{"get_project", R"({"projectId":7})",
         "error: invalid args `projectId` for command `get_project`: invalid type for `projectId`: "
         "expected a string"}}},
      {"a blank project name",
       {{"create_project", R"({"payload":{"name":" \t "}})",
         "error: validation error: Project name is required"}}},
      {"a project name of the wrong type",
       {{"create_project", R"({"payload":{"name":5}})",
         "error: invalid args `payload` for command `create_project`: invalid type for `name`: "
         "expected a string"}}},
      {"a new project is trimmed and slugged, with no services and no logs",
       {{"create_project", R"({"payload":{"name":"  My Cool App ","description":" hi "}})",
         R"({"project":{"id":"my-cool-app","name":"My Cool App","services":[],"logs":{}},)"
         R"("description":"hi","tags":[]})"}}},
      {"a null description counts as empty",
       {{"create_project", R"({"payload":{"name":"X","description":null}})", R"("")",
         "/description"}}},
      {"create_service without projectId",
       {{"create_service", R"({"payload":{"name":"API","commands":["x"]}})",
         "error: invalid args `payload` for command `create_service`: missing field `projectId`"}}},
      {"create_service with a blank projectId",
       {{"create_service", R"({"payload":{"projectId":"  ","name":"API","commands":["x"]}})",
         "error: validation error: Project id is required"}}},
      {"create_service in an unknown project",
       {{"create_service", R"({"payload":{"projectId":"nope","name":"API","commands":["x"]}})",
         "error: validation error: Project not found"}}},
      {"create_service with a blank name",
       {{"create_service", R"({"payload":{"projectId":"tindrake","name":" ","commands":["x"]}})",
         "error: validation error: Service name is required"}}},
      {"create_service without commands passes the arguments, not the store",
       {{"create_service", R"({"payload":{"projectId":"tindrake","name":"API"}})",
         "error: validation error: At least one command is required to create a service"}}},
      {"create_service with only blank commands",
       {{"create_service",
         R"({"payload":{"projectId":"tindrake","name":"API","commands":[" ",""]}})",
         "error: validation error: At least one command is required to create a service"}}},
      {"a numeric port is a type error",
       {{"create_service",
         R"({"payload":{"projectId":"tindrake","name":"API","commands":["x"],"port":3000}})",
         "error: invalid args `payload` for command `create_service`: invalid type for `port`: "
         "expected a string or null"}}},
      {"a port given as text is kept as text",
       {{"create_service",
         R"({"payload":{"projectId":"tindrake","name":"API","commands":["x"],"port":"3000"}})",
         R"("3000")", "/port"}}},
      {"commands trimmed, blanks dropped; blank port is null; empty directory is absent",
       {{"create_service",
         R"({"payload":{"projectId":" tindrake ","name":" API ","commands":["  ","bun i ","",)"
         R"(" bun dev"],"port":"  ","directory":""}})",
         R"({"id":"api","name":"api","displayName":"API","description":"","port":null,)"
         R"("command":"bun dev","commands":["bun i","bun dev"],"status":"stopped",)"
         R"("dependsOn":[],"tags":[],"readiness":null,"restart":"never","env":{},"envFile":null})"}}},
      {"a directory is trimmed",
       {{"create_service",
         R"({"payload":{"projectId":"tindrake","name":"W","commands":["x"],"directory":" a/b "}})",
         R"("a/b")", "/directory"}}},
      {"service ids are unique per project only",
       {{"create_project", R"({"payload":{"name":"Other"}})", R"("other")", "/project/id"},
        {"create_service", R"({"payload":{"projectId":"tindrake","name":"API","commands":["x"]}})",
         R"("api")", "/id"},
        {"create_service", R"({"payload":{"projectId":"other","name":"API","commands":["x"]}})",
         R"("api")", "/id"}}},
      {"update_service of an unknown service",
       {{"update_service",
         R"({"payload":{"projectId":"tindrake","serviceId":"nope","displayName":"X","commands":["x"]}})",
         "error: validation error: Service not found"}}},
      {"update_service with a blank projectId",
       {{"update_service",
         R"({"payload":{"projectId":"","serviceId":"backend","displayName":"X","commands":["x"]}})",
         "error: validation error: Project id is required"}}},
      {"update_service with a blank serviceId",
       {{"update_service",
         R"({"payload":{"projectId":"tindrake","serviceId":" ","displayName":"X","commands":["x"]}})",
         "error: validation error: Service id is required"}}},
      {"update_service with a blank display name",
       {{"update_service",
         R"({"payload":{"projectId":"tindrake","serviceId":"backend","displayName":"","commands":["x"]}})",
         "error: validation error: Service name is required"}}},
      {"update_service leaving no command changes nothing",
       {{"update_service",
         R"({"payload":{"projectId":"tindrake","serviceId":"backend","displayName":"X","commands":[" "]}})",
         "error: validation error: At least one command is required to update a service"}}},
      {"update_service without displayName",
       {{"update_service", R"({"payload":{"projectId":"tindrake","serviceId":"backend"}})",
         "error: invalid args `payload` for command `update_service`: missing field "
         "`displayName`"}}},
      {"update_service keeps id, name, status, dependencies and tags",
       {{"update_service",
         R"({"payload":{"projectId":"tindrake","serviceId":"backend","displayName":" API server ",)"
         R"("description":"d","directory":"services/api","port":"8001",)"
         R"("commands":["uv sync"," uv run api"]}})",
         R"({"id":"backend","name":"backend","displayName":"API server","description":"d",)"
         R"("directory":"services/api","port":"8001","command":"uv run api",)"
         R"("commands":["uv sync","uv run api"],"status":"stopped","dependsOn":["db","storage"],)"
         R"("tags":["api","python","services"],"readiness":null,"restart":"never","env":{},)"
         R"("envFile":null})"},
        {"get_project", R"({"projectId":"tindrake"})", R"("uv run api")",
         "/project/services/0/command"}}},
      {"update_service clears directory and port",
       {{"update_service",
         R"j({"payload":{"projectId":"tindrake","serviceId":"db","displayName":"Database (Convex)",)j"
         R"("commands":["convex dev"],"directory":" ","port":null}})",
         R"j({"id":"db","name":"db","displayName":"Database (Convex)","description":"","port":null,)j"
         R"("command":"convex dev","commands":["convex dev"],"status":"running","dependsOn":[],)"
         R"("tags":["db","serverless","realtime"],"readiness":null,"restart":"never","env":{},)"
         R"("envFile":null})"}}},
      {"create_service stores how the service runs, trimmed, after the older keys",
       {{"create_service",
         R"({"payload":{"projectId":"tindrake","name":"Worker","commands":["w"],"port":" 8080 ",)"
         R"("readiness":{"kind":" http ","target":" http://localhost:8080/health ","intervalMs":250},)"
         R"("restart":"on-failure","env":{"API_URL":"http://x/?a=1&b","EMPTY":""," PAD ":" v "},)"
         R"("envFile":" .env.local ","dependsOn":["db"," backend ","","db"]}})",
         R"({"id":"worker","name":"worker","displayName":"Worker","description":"","port":"8080",)"
         R"("command":"w","commands":["w"],"status":"stopped","dependsOn":["db","backend"],)"
         R"("tags":[],"readiness":{"kind":"http","target":"http://localhost:8080/health",)"
         R"("timeoutSeconds":60,"intervalMs":250},"restart":"on-failure",)"
         R"("env":{"API_URL":"http://x/?a=1&b","EMPTY":"","PAD":" v "},"envFile":".env.local"})"},
        {"get_project", R"({"projectId":"tindrake"})",
         R"({"kind":"http","target":)"
         R"("http://localhost:8080/health","timeoutSeconds":60,"intervalMs":250})",
         "/project/services/4/readiness"}}},
      {"a port check on a numeric port, a log pattern and a command",
       {{"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],"port":"5432",)"
         R"("readiness":{"kind":"port","target":"ignored","timeoutSeconds":5}}})",
         R"({"kind":"port","timeoutSeconds":5})", "/readiness"},
        {"create_service",
         R"({"payload":{"projectId":"tindrake","name":"B","commands":["x"],)"
         R"("readiness":{"kind":"log","target":"ready in \\d+ ms"}}})",
         R"({"kind":"log","target":"ready in \\d+ ms","timeoutSeconds":60})", "/readiness"},
        {"create_service",
         R"({"payload":{"projectId":"tindrake","name":"C","commands":["x"],"restart":"always",)"
         R"("readiness":{"kind":"command","target":"pg_isready -h localhost","intervalMs":100}}})",
         R"({"kind":"command","target":"pg_isready -h localhost","timeoutSeconds":60,)"
         R"("intervalMs":100})",
         "/readiness"}}},
      {"an unknown readiness kind",
       {{"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],)"
         R"("readiness":{"kind":"tcp"}}})",
         "error: validation error: Unknown readiness kind \"tcp\": expected port, http, log or "
         "command"}}},
      {"a readiness check without its target",
       {{"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],)"
         R"("readiness":{"kind":"http","target":" "}}})",
         "error: validation error: An http readiness check needs a target (the address to poll)"},
        {"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],)"
         R"("readiness":{"kind":"log"}}})",
         "error: validation error: A log readiness check needs a target (a regular expression)"},
        {"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],)"
         R"("readiness":{"kind":"command"}}})",
         "error: validation error: A command readiness check needs a target (the command to "
         "run)"}}},
      {"an http check of something that is not an address",
       {{"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],)"
         R"("readiness":{"kind":"http","target":"localhost:8080"}}})",
         "error: validation error: An http readiness check needs an http:// or https:// "
         "address, not \"localhost:8080\""}}},
      {"a port check without a numeric port",
       {{"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],"port":"CONVEX",)"
         R"("readiness":{"kind":"port"}}})",
         "error: validation error: A port readiness check needs a numeric port"},
        {"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],)"
         R"("readiness":{"kind":"port"}}})",
         "error: validation error: A port readiness check needs a numeric port"},
        {"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],"port":"70000",)"
         R"("readiness":{"kind":"port"}}})",
         "error: validation error: A port readiness check needs a numeric port"}}},
      {"a polling interval on a log check",
       {{"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],)"
         R"("readiness":{"kind":"log","target":"up","intervalMs":100}}})",
         "error: validation error: intervalMs applies only to the polling readiness checks "
         "(port, http, command)"}}},
      {"readiness fields of the wrong type or range",
       {{"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],"readiness":"port"}})",
         "error: invalid args `payload` for command `create_service`: invalid type for "
         "`readiness`: expected an object or null"},
        {"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],)"
         R"("readiness":{"kind":"log","target":"x","timeoutSeconds":0}}})",
         "error: invalid args `payload` for command `create_service`: invalid value for "
         "`timeoutSeconds`: expected an integer from 1 to 86400"},
        {"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],)"
         R"("readiness":{"target":"x"}}})",
         "error: invalid args `payload` for command `create_service`: missing field `kind`"}}},
      {"an unknown restart policy",
       {{"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],"restart":"sometimes"}})",
         "error: validation error: Unknown restart policy \"sometimes\": expected never, "
         "on-failure or always"}}},
      {"environment names that the shell could not export, and values that are not text",
       {{"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],"env":{"1X":"a"}}})",
         "error: validation error: Invalid environment variable name \"1X\": use letters, "
         "digits and _, not starting with a digit"},
        {"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],"env":{"A-B":"a"}}})",
         "error: validation error: Invalid environment variable name \"A-B\": use letters, "
         "digits and _, not starting with a digit"},
        {"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],"env":{"A":"x\u0000y"}}})",
         "error: validation error: The environment variable A holds a NUL character"},
        {"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],"env":{"A":1}}})",
         "error: invalid args `payload` for command `create_service`: invalid type for `env`: "
         "expected an object of strings"}}},
      {"a dependency on an unknown service",
       {{"create_service",
         R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],"dependsOn":["db","cache"]}})",
         "error: validation error: Unknown dependency \"cache\": no service with that id in this "
         "project"}}},
      {"dependency cycles are refused and named",
       {{"update_service",
         R"({"payload":{"projectId":"tindrake","serviceId":"db","displayName":"DB",)"
         R"("commands":["x"],"dependsOn":["storage","frontend"]}})",
         "error: validation error: dependency cycle: db \u2192 frontend \u2192 backend \u2192 "
         "db"},
        {"update_service",
         R"({"payload":{"projectId":"tindrake","serviceId":"db","displayName":"DB",)"
         R"("commands":["x"],"dependsOn":["db"]}})",
         "error: validation error: dependency cycle: db \u2192 db"},
        {"update_service",
         R"({"payload":{"projectId":"tindrake","serviceId":"db","displayName":"DB",)"
         R"("commands":["x"],"dependsOn":["storage"]}})",
         R"(["storage"])", "/dependsOn"}}},
      {"update_service keeps what it is not given and clears what is null",
       {{"update_service",
         R"({"payload":{"projectId":"tindrake","serviceId":"backend","displayName":"B",)"
         R"("commands":["x"],"port":"8000","readiness":{"kind":"port"},"restart":"always",)"
         R"("env":{"A":"1"},"envFile":".env"}})",
         R"({"kind":"port","timeoutSeconds":60})", "/readiness"},
        {"update_service",
         R"({"payload":{"projectId":"tindrake","serviceId":"backend","displayName":"B",)"
         R"("commands":["y"],"port":"8000"}})",
         R"({"kind":"port","timeoutSeconds":60})", "/readiness"},
        {"update_service",
         R"({"payload":{"projectId":"tindrake","serviceId":"backend","displayName":"B",)"
         R"("commands":["y"],"port":"8000"}})",
         R"(["db","storage"])", "/dependsOn"},
        {"update_service",
         R"({"payload":{"projectId":"tindrake","serviceId":"backend","displayName":"B",)"
         R"("commands":["y"],"port":"8000"}})",
         R"({"A":"1"})", "/env"},
        {"update_service",
         R"({"payload":{"projectId":"tindrake","serviceId":"backend","displayName":"B",)"
         R"("commands":["y"],"port":"CONVEX"}})",
         "error: validation error: A port readiness check needs a numeric port"},
        {"update_service",
         R"({"payload":{"projectId":"tindrake","serviceId":"backend","displayName":"B",)"
         R"("commands":["y"],"readiness":null,"restart":null,"env":null,"envFile":null,)"
         R"("dependsOn":[]}})",
         R"j({"id":"backend","name":"backend","displayName":"B","description":"","port":null,)j"
         R"("command":"y","commands":["y"],"status":"stopped","dependsOn":[],)"
         R"("tags":["api","python","services"],"readiness":null,"restart":"never","env":{},)"
         R"("envFile":null})"}}},
      {"set_service_status for an unknown service",
       {{"set_service_status", R"({"projectId":"tindrake","serviceId":"nope","status":"running"})",
         "error: Query returned no rows"}}},
      {"set_service_status does not trim ids",
       {{"set_service_status",
         R"({"projectId":" tindrake","serviceId":"backend","status":"running"})",
         "error: Query returned no rows"}}},
      {"set_service_status without status",
       {{"set_service_status", R"({"projectId":"tindrake","serviceId":"backend"})",
         "error: invalid args `status` for command `set_service_status`: missing required key "
         "status"}}},
      {"any status text is stored and read back",
       {{"set_service_status",
         R"({"projectId":"tindrake","serviceId":"backend","status":"paused"})", "null"},
        {"get_project", R"({"projectId":"tindrake"})", R"("paused")",
         "/project/services/0/status"}}},
      {"bulk updates skip unknown services and apply the others",
       {{"bulk_set_service_statuses",
         R"({"updates":[{"projectId":"tindrake","serviceId":"frontend","status":"degraded"},)"
         R"({"projectId":"tindrake","serviceId":"nope","status":"running"},)"
         R"({"projectId":"tindrake","serviceId":"storage","status":"stopped"}]})",
         "null"},
        {"get_project", R"({"projectId":"tindrake"})", R"("degraded")",
         "/project/services/2/status"},
        {"get_project", R"({"projectId":"tindrake"})", R"("stopped")",
         "/project/services/3/status"}}},
      {"a bad record fails the whole bulk call before any update",
       {{"bulk_set_service_statuses",
         R"({"updates":[{"projectId":"tindrake","serviceId":"frontend","status":"degraded"},)"
         R"({"projectId":"tindrake","serviceId":"storage"}]})",
         "error: invalid args `updates` for command `bulk_set_service_statuses`: missing field "
         "`status`"}}},
      {"an empty bulk list succeeds", {{"bulk_set_service_statuses", R"({"updates":[]})", "null"}}},
      {"bulk updates that are not an array",
       {{"bulk_set_service_statuses", R"({"updates":{}})",
         "error: invalid args `updates` for command `bulk_set_service_statuses`: invalid type for "
         "`updates`: expected an array"}}},
      {"logs of an unknown project are empty",
       {{"get_project_logs", R"({"projectId":"nope"})", "{}"}}},
  };
  return kCases;
}

// Adds nothing to the fixture and only gives this suite its own name. The members used below, such
// as db_, dispatcher_, call() and open(), are inherited from StoreTest.
class StoreCommandTest : public StoreTest {};

// All cases share this one test body. A failed EXPECT lets the run go on to the next check, but a
// failed ASSERT returns from the body, so the cases after it do not run.
TEST_F(StoreCommandTest, CommandTable) {
  for (const Case& c : cases()) {
    // Puts the title of the case into each failure message, since the line number alone is the
    // same for all cases. The trace ends with the loop iteration.
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh seeded file.
    db_.reset();
    // The old database object has been released before its files go. Removing the whole directory
    // also takes anything stored beside the database file.
    std::filesystem::remove_all(db_file().parent_path());
    // Opening has to follow the removal, or the edits of the previous case would remain. Several
    // cases create a service named API and expect the id "api"; with one left over in the same
    // project, the next would get a suffixed id instead.
    open();
    for (const Step& step : c.steps) {
      SCOPED_TRACE(fmt::format("{} {}", step.command, step.args));
      // Taken before each step and not once per case, because an earlier step may have changed the
      // store rightfully. The comparison below must blame only the current call.
      const std::string before = options_text();
      const auto result = call(step.command, step.args);
      if (step.pointer.empty()) {
        // The prefix keeps the two outcomes apart: a JSON reply that is a string starts with a
        // quote, so it can never equal a text starting with "error: ".
        EXPECT_EQ(result ? to_json_text(*result) : "error: " + result.error(), step.expected);
      } else {
        // A pointer needs a result to look into, so an unexpected refusal stops here and prints
        // its error text.
        ASSERT_TRUE(result.has_value()) << result.error();
        // A pointer mixes object keys and array positions: "/project/services/4/readiness" goes to
        // `project`, then `services`, then its fifth element, then `readiness`.
        const Json::json_pointer pointer{std::string(step.pointer)};
        // at() throws when the path is missing. Checking first gives a normal failure that shows
        // the whole reply.
        ASSERT_TRUE(result->contains(pointer)) << to_json_text(*result);
        EXPECT_EQ(to_json_text(result->at(pointer)), step.expected);
      }
      // A refused call leaves no trace.
      if (!result) {
        // This matters most for calls that could stop halfway. In the bulk case with a bad record,
        // the first update is valid and the second lacks `status`; the options must still read as
        // they did before the call.
        EXPECT_EQ(options_text(), before);
      }
    }
  }
}

// Pins the seeded project that the other tests build on. Their ids, service positions and
// dependencies come from here, so a change to the seed has to be carried into the table above as
// well.
TEST_F(StoreCommandTest, FreshDatabaseOffersTheDemonstrationProject) {
  const auto options = call("get_project_options", "{}");
  ASSERT_TRUE(options.has_value()) << options.error();
  // Guards the [0] below: operator[] on a const Json array does no bounds check.
  ASSERT_EQ(options->size(), 1u);
  // A reference into `options`, not a copy, so it is valid only while `options` lives.
  const Json& option = (*options)[0];
  EXPECT_EQ(option["project"]["id"], "tindrake");
  EXPECT_EQ(option["project"]["name"], "Tindrake");
  EXPECT_EQ(option["description"],
            "Local dev environment for Tindrake's web canvas: Next.js frontend, FastAPI "
            "orchestrator, MinIO storage, and Convex realtime DB.");
  // Compared as text, so the order of the tags counts and not just which ones are there.
  EXPECT_EQ(to_json_text(option["tags"]), R"(["next.js","fastapi","minio","convex","local-dev"])");
  std::vector<std::string> names;
  for (const auto& service : option["project"]["services"]) names.push_back(service["displayName"]);
  // ElementsAre checks both the order and the count. This is the order that pointers such as
  // "/project/services/2/status" rely on to reach the frontend.
  EXPECT_THAT(names, ::testing::ElementsAre("Backend (FastAPI)", "Database (Convex)",
                                            "Frontend (Next.js)", "Storage (MinIO)"));
  // One service is pinned in full, key order included. It also shows how `command` relates to
  // `commands`: it is the last entry, here "bun dev" after "bun install".
  EXPECT_EQ(
      to_json_text(option["project"]["services"][2]),
      R"j({"id":"frontend","name":"frontend","displayName":"Frontend (Next.js)",)j"
      R"("description":"The Tindrake customer portal delivering a rich commerce and guild )"
      R"(experience built with Next.js 15, streaming data from the backend in near real-time.",)"
      R"("directory":"apps/frontend","port":"3000","command":"bun dev",)"
      R"("commands":["bun install","bun dev"],"status":"running","dependsOn":["backend"],)"
      R"("tags":["web","edge","ui"],"readiness":null,"restart":"never","env":{},"envFile":null})");
  // A port is free text and need not be a number. That is why a port readiness check has to test
  // for a numeric port separately, and why the table tries one with "CONVEX".
  EXPECT_EQ(option["project"]["services"][1]["port"], "CONVEX");
  // The logs inside the project and those of the separate command must be the same. value() throws
  // if the second call fails, which ends this test as a failure.
  EXPECT_EQ(option["project"]["logs"],
            call("get_project_logs", R"({"projectId":"tindrake"})").value());
}

// The reply is an object from service id to an array of text lines. Counts and chosen positions
// are checked first, then the whole reply is reused as the reference for a second read.
TEST_F(StoreCommandTest, SeededLogsComeBackInOrder) {
  const auto logs = call("get_project_logs", R"({"projectId":"tindrake"})");
  ASSERT_TRUE(logs.has_value()) << logs.error();
  EXPECT_EQ((*logs)["frontend"].size(), 4u);
  EXPECT_EQ((*logs)["backend"].size(), 4u);
  EXPECT_EQ((*logs)["storage"].size(), 3u);
  EXPECT_EQ((*logs)["db"].size(), 3u);
  // Together with index 3 below this fixes the direction: the line stamped 09:12:04 comes first
  // and the one stamped 09:12:22 last, so newest-first order would fail.
  EXPECT_EQ((*logs)["frontend"][0], "[09:12:04] Serving Tindrake at http://localhost:3000 🚀");
  EXPECT_EQ((*logs)["frontend"][3], "[09:12:22] Streaming deck upgrades channel...");
  EXPECT_EQ((*logs)["backend"][3], "[09:04:55] Warning: queue backlog detected (degraded)");
  EXPECT_EQ((*logs)["db"][0], "[09:03:55] convex dev connected → project: tindrake");
  // Status writes (what running services do) never add stored lines.
  ASSERT_TRUE(call("set_service_status",
                   R"({"projectId":"tindrake","serviceId":"db","status":"running"})"));
  // The whole reply is compared, so a line added to any service fails the test, not only one added
  // to db.
  EXPECT_EQ(call("get_project_logs", R"({"projectId":"tindrake"})").value(), *logs);
}

// An id is the slug of the name while that slug is free. Once it is taken, a dash and six
// lowercase hex digits are added, which the test can match only by shape.
TEST_F(StoreCommandTest, CollidingNamesGetShortIdSuffixes) {
  // Creates a project and returns its id, so each call changes what the next one collides with.
  // The doubled braces in the format string come out as single JSON braces; only the lone pair
  // takes the name.
  const auto id_of = [&](std::string_view name) {
    const auto result =
        call("create_project", fmt::format(R"({{"payload":{{"name":"{}"}}}})", name));
    // This has to be an EXPECT: a failed ASSERT does a plain `return;`, which does not compile in
    // a lambda that returns a string. A failed call therefore yields an empty id, and the checks
    // below fail on it as well.
    EXPECT_TRUE(result.has_value()) << result.error();
    return result ? (*result)["project"]["id"].get<std::string>() : std::string();
  };
  const std::string first = id_of("Shop");
  const std::string second = id_of("Shop");
  // Differs from the first two only in case. Slugs are lowercase, so it collides with them all the
  // same.
  const std::string third = id_of("shop");
  EXPECT_EQ(first, "shop");
  EXPECT_THAT(second, ::testing::MatchesRegex("shop-[0-9a-f]{6}"));
  EXPECT_THAT(third, ::testing::MatchesRegex("shop-[0-9a-f]{6}"));
  // A suffix must be distinct from earlier suffixed ids, not only from the bare slug.
  EXPECT_NE(second, third);
  // Nothing in this name survives slugging, so the id is built from the prefix "prj" and gets a
  // suffix even on its first use.
  EXPECT_THAT(id_of("!!!"), ::testing::MatchesRegex("prj-[0-9a-f]{6}"));

  // Works in the project "shop", which exists only because the first id_of call above created it,
  // so these checks cannot move ahead of that call.
  const auto service_id = [&](std::string_view name) {
    const auto result = call(
        "create_service",
        fmt::format(R"({{"payload":{{"projectId":"shop","name":"{}","commands":["x"]}}}})", name));
    EXPECT_TRUE(result.has_value()) << result.error();
    return result ? (*result)["id"].get<std::string>() : std::string();
  };
  // The first use of a name takes the bare slug. The next line uses the same slug in the same
  // project and has to get a suffix.
  EXPECT_EQ(service_id("Web"), "web");
  EXPECT_THAT(service_id("web"), ::testing::MatchesRegex("web-[0-9a-f]{6}"));
  // The counterpart of the "prj" case: a service name with nothing to slug falls back to the
  // prefix "svc".
  EXPECT_THAT(service_id("???"), ::testing::MatchesRegex("svc-[0-9a-f]{6}"));
}

// Eight threads create 50 projects each under one name, 400 calls in all. If looking for a free id
// and storing it were not one step, two threads could both see "same" as free and take it.
TEST_F(StoreCommandTest, ConcurrentCreationsOfOneNameGetDistinctIds) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  // Sized before the first thread starts and not resized later. Each thread appends only to its
  // own inner vector, so no lock is needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run. The
    // rest is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const auto result = dispatcher_->call_blocking(
            "create_project", Json::parse(R"({"payload":{"name":"Same"}})"));
        // A failure is kept as text so that it shows up in the counts. Two calls failing with the
        // same text collapse into one set entry, leaving at most 399 of 400; a single failure
        // passes the count but not the comparison with the stored ids at the end.
        ids[t].push_back(result ? (*result)["project"]["id"].get<std::string>()
                                : "error: " + result.error());
      }
    });
  }
  // Joining comes before any read of `ids`, which makes the threads' writes visible here.
  // Destroying a thread that was not joined would end the program.
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), size_t{kThreads * kPerThread});
  // One of the calls must have received the bare slug; suffixes are for the others.
  EXPECT_TRUE(distinct.contains("same"));

  const auto options = call("get_project_options", "{}");
  ASSERT_TRUE(options.has_value());
  std::set<std::string> stored;
  for (const auto& option : *options) stored.insert(option["project"]["id"].get<std::string>());
  // The seeded project was not created by the threads, so it has to leave the set before the two
  // are compared.
  stored.erase("tindrake");
  // Equality works both ways: every id handed to a caller was really stored, and no project was
  // stored without its id being returned.
  EXPECT_EQ(stored, distinct);
}

// The pattern opens a group and never closes it. It is refused when the service is created, not
// later when the check would first be used.
TEST_F(StoreCommandTest, ALogPatternThatDoesNotCompileIsRefused) {
  const auto result =
      call("create_service", R"({"payload":{"projectId":"tindrake","name":"A","commands":["x"],)"
                             R"("readiness":{"kind":"log","target":"ready (in"}}})");
  ASSERT_FALSE(result.has_value());
  // Only the start is compared, because the text after the colon gives the reason why the pattern
  // failed to compile, and its wording is not pinned here.
  EXPECT_THAT(result.error().text,
              ::testing::StartsWith("validation error: The readiness pattern \"ready (in\" is not "
                                    "a valid regular expression: "));
}

// Writes malformed values straight into the columns, past the checks of the store commands. A
// damaged column must fall back to a default for that field and must not fail the read.
TEST_F(StoreCommandTest, RowsWithBrokenListsStillRead) {
  testing_support::exec_sql(
      db_file(),
      "UPDATE services SET commands = '[]' WHERE id = 'backend';"
      "UPDATE services SET commands = 'not json', depends_on = '{' WHERE id = 'frontend';"
      "UPDATE services SET commands = '[1]', tags = '[\"a\",2]' WHERE id = 'db';"
      "UPDATE services SET readiness = '{\"target\":1}', env = '[' WHERE id = 'storage';"
      "UPDATE projects SET tags = 'x' WHERE id = 'tindrake';");
  // One call reads all the damaged rows together, so a single row that failed to parse would make
  // the whole project unreadable.
  const auto option = call("get_project", R"({"projectId":"tindrake"})");
  ASSERT_TRUE(option.has_value()) << option.error();
  const Json& services = (*option)["project"]["services"];
  // An empty list is valid JSON but holds no command, so the reply falls back to the service's
  // single command. The frontend below shows this clearly: seeded with "bun install" and "bun
  // dev", it comes back with "bun dev" alone.
  EXPECT_EQ(to_json_text(services[0]["commands"]), R"(["uv run main:app"])");
  EXPECT_EQ(to_json_text(services[2]["commands"]), R"(["bun dev"])");
  // Unlike commands, dependencies have nothing to fall back on, so an unreadable list becomes an
  // empty one.
  EXPECT_EQ(to_json_text(services[2]["dependsOn"]), "[]");
  // The column holds a well-formed array, but its only element is a number, so it counts as having
  // no usable command.
  EXPECT_EQ(to_json_text(services[1]["commands"]), R"(["convex dev"])");
  // One element of the wrong type discards the whole list: the valid "a" is not kept.
  EXPECT_EQ(to_json_text(services[1]["tags"]), "[]");
  EXPECT_EQ(to_json_text((*option)["tags"]), "[]");
  // The stored object has no `kind`, and its target is a number. It reads as no readiness check at
  // all, not as a half-filled one.
  EXPECT_EQ(to_json_text(services[3]["readiness"]), "null");
  EXPECT_EQ(to_json_text(services[3]["env"]), "{}");
}

// The command table has no delete operations, so these calls go to the Database directly, and the
// commands serve only to look at what is left.
TEST_F(StoreCommandTest, DeletesCascadeToServicesAndLogs) {
  EXPECT_EQ(db_->delete_project("nope").error().display(), "validation error: Project not found");
  // An id of blanks is reported as missing, not as unknown, so the blank check comes before the
  // lookup.
  EXPECT_EQ(db_->delete_project("  ").error().display(),
            "validation error: Project id is required");
  EXPECT_EQ(db_->delete_service("tindrake", "nope").error().display(),
            "validation error: Service not found");
  EXPECT_EQ(db_->delete_service("tindrake", "").error().display(),
            "validation error: Service id is required");

  // The padded id still finds its service: deletes trim ids, whereas set_service_status and
  // get_project take them as given.
  ASSERT_TRUE(db_->delete_service("tindrake", " frontend "));
  const auto logs = call("get_project_logs", R"({"projectId":"tindrake"})");
  ASSERT_TRUE(logs.has_value());
  // The key itself must be gone; an empty array left under "frontend" would fail here. The other
  // three of the four seeded services keep theirs.
  EXPECT_FALSE(logs->contains("frontend"));
  EXPECT_EQ(logs->size(), 3u);
  // There are two layers again: value() throws if the read failed, and the empty optional inside
  // means that no such service exists.
  EXPECT_FALSE(db_->service("tindrake", "frontend").value().has_value());
  EXPECT_TRUE(db_->service("tindrake", "backend").value().has_value());

  ASSERT_TRUE(db_->delete_project("tindrake"));
  // With the last project deleted the list is empty, and the seeded project does not come back
  // while this database is open.
  EXPECT_EQ(options_text(), "[]");
  // The options list services under their project, so rows left behind by a deleted project would
  // not show there. The dump looks at the stored tables themselves.
  const std::string dump = testing_support::dump_database(db_file());
  // The leading newline ties the match to the start of a line, where a table heading stands. The
  // dump is printed on failure to show which rows remained.
  EXPECT_EQ(dump.find("\nservices:"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("\nservice_logs:"), std::string::npos) << dump;
}

}  // namespace
}  // namespace keldora::db
