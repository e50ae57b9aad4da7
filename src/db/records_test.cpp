// The exact JSON form of the records and the decoding of the argument records.
#include <gtest/gtest.h>

#include "db/records.hpp"

namespace keldora::db {
namespace {

// Leaves readiness, restart, env and env file at their member defaults, which is where the null,
// "never" and `{}` in the expected texts come from. It returns a fresh value, so a test can change
// its copy freely.
Service sample_service() {
  return {.id = "api",
          .name = "api",
          .display_name = "API",
          .description = "",
          .directory = std::nullopt,
          .port = std::nullopt,
          .command = "run",
          .commands = {"setup", "run"},
          .status = "stopped",
          .depends_on = {},
          .tags = {"t"}};
}

TEST(RecordsTest, ServiceOmitsAbsentDirectoryButWritesNullPort) {
  Service service = sample_service();
  // Comparing the whole text pins key order and compact spacing as well as the values.
  EXPECT_EQ(
      to_json_text(to_json(service)),
      R"({"id":"api","name":"api","displayName":"API","description":"","port":null,)"
      R"("command":"run","commands":["setup","run"],"status":"stopped","dependsOn":[],"tags":["t"],)"
      R"("readiness":null,"restart":"never","env":{},"envFile":null})");
  // With both set, `directory` appears between `description` and `port`, and the port is written
  // as the quoted text "3000", not as a number.
  service.directory = "apps/api";
  service.port = "3000";
  EXPECT_EQ(
      to_json_text(to_json(service)),
      R"({"id":"api","name":"api","displayName":"API","description":"","directory":"apps/api",)"
      R"("port":"3000","command":"run","commands":["setup","run"],"status":"stopped",)"
      R"("dependsOn":[],"tags":["t"],"readiness":null,"restart":"never","env":{},)"
      R"("envFile":null})");
  // How it runs comes after the older keys, so that a reader of those finds them unchanged.
  service.readiness = Readiness{.kind = "log", .target = "up", .timeout_seconds = 5};
  service.restart = "always";
  // Entered as B, A and expected as A, B, because the map sorts by name.
  service.env = {{"B", "2"}, {"A", "1"}};
  service.env_file = ".env";
  // Compares only the part from `tags` onwards. The readiness has no interval, so no `intervalMs`
  // is expected. If the key were gone, `substr` would throw on the failed search.
  EXPECT_EQ(to_json_text(to_json(service)).substr(to_json_text(to_json(service)).find("\"tags\"")),
            R"("tags":["t"],"readiness":{"kind":"log","target":"up","timeoutSeconds":5},)"
            R"("restart":"always","env":{"A":"1","B":"2"},"envFile":".env"})");
}

TEST(RecordsTest, ProjectOptionNestsProjectAndKeepsKeyOrder) {
  // Without services, logs or tags the containers must still appear as `[]` and `{}`, and an unset
  // `file` must add no key.
  ProjectOptionPayload empty{.project = {.id = "p", .name = "P", .services = {}, .logs = {}},
                             .description = "d",
                             .tags = {}};
  EXPECT_EQ(
      to_json_text(to_json(empty)),
      R"({"project":{"id":"p","name":"P","services":[],"logs":{}},"description":"d","tags":[]})");

  ProjectOptionPayload full{.project = {.id = "p",
                                        .name = "P",
                                        .services = {sample_service()},
                                        .logs = {{"api", {"one", "two"}}}},
                            .description = "",
                            .tags = {"x", "y"}};
  const Json json = to_json(full);
  EXPECT_EQ(to_json_text(json["project"]["logs"]), R"({"api":["one","two"]})");
  EXPECT_EQ(json["project"]["services"][0], to_json(sample_service()));
  // Collects the keys in iteration order to check their sequence. The list ends at `logs` because
  // `file` is not set.
  std::vector<std::string> keys;
  for (const auto& [key, value] : json["project"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "services", "logs"}));
}

TEST(RecordsTest, InvalidUtf8IsReplacedNotThrown) {
  Service service = sample_service();
  // The byte 0xFF cannot occur in valid UTF-8. The text must contain EF BF BD in its place, the
  // encoding of the replacement character U+FFFD, with the words around it intact.
  service.display_name = "bad \xff byte";
  EXPECT_NE(to_json_text(to_json(service)).find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

// Decoding a `payload` record: the texts are the argument-error texts of the command surface.
TEST(RecordsTest, PayloadDecoding) {
  struct Case {
    const char* what;
    const char* payload;
    const char* expected;  // "ok" or the error text
  };
  // The accepted payloads come first, then the refused ones. A missing and a null `name` are both
  // refused but with different texts, whereas a null is fine for the optional keys. One wrong
  // element, as in `["a",1]`, refuses the whole list.
  const Case cases[] = {
      {"minimal", R"({"projectId":"p","name":"n"})", "ok"},
      {"port as text", R"({"projectId":"p","name":"n","port":"3000"})", "ok"},
      {"nulls for optional keys",
       R"({"projectId":"p","name":"n","port":null,"directory":null,"description":null,"commands":null})",
       "ok"},
      {"unknown keys are ignored", R"({"projectId":"p","name":"n","colour":"red"})", "ok"},
      {"port as a number", R"({"projectId":"p","name":"n","port":3000})",
       "invalid args `payload` for command `create_service`: invalid type for `port`: expected a "
       "string or null"},
      {"missing name", R"({"projectId":"p"})",
       "invalid args `payload` for command `create_service`: missing field `name`"},
      {"commands not an array", R"({"projectId":"p","name":"n","commands":"run"})",
       "invalid args `payload` for command `create_service`: invalid type for `commands`: expected "
       "an array of strings"},
      {"a command that is not a string", R"({"projectId":"p","name":"n","commands":["a",1]})",
       "invalid args `payload` for command `create_service`: invalid type for `commands`: expected "
       "an array of strings"},
      {"null name", R"({"projectId":"p","name":null})",
       "invalid args `payload` for command `create_service`: invalid type for `name`: expected a "
       "string"},
  };
  for (const Case& c : cases) {
    // Names the table row in a failure message, as the rows share the same assertions.
    SCOPED_TRACE(c.what);
    const Json args = Json::object({{"payload", Json::parse(c.payload)}});
    // The command name given here and the key `payload` below both appear in the expected error
    // texts.
    const Args top("create_service", args);
    auto record = top.record("payload");
    // A failure here ends the whole test, because the next step dereferences the record; the
    // comparison at the end of the loop lets the remaining rows run.
    ASSERT_TRUE(record.has_value());
    const auto payload = create_service_payload_from(*record);
    // Folds success and failure into one string, so a payload accepted by mistake shows up as "ok"
    // against the expected error.
    EXPECT_EQ(payload ? std::string("ok") : payload.error(), c.expected);
  }

  // The table only checks whether decoding succeeds; this part checks the decoded values,
  // including that an absent directory stays empty.
  const Json args =
      Json::parse(R"({"payload":{"projectId":"p","name":"n","commands":["a","b"],"port":"1"}})");
  // The temporary Args and its record live until the end of this statement, after decoding has
  // finished, and the payload owns its strings.
  const auto payload = create_service_payload_from(*Args("create_service", args).record("payload"));
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(payload->commands, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(payload->port, "1");
  EXPECT_FALSE(payload->directory.has_value());
}

}  // namespace
}  // namespace keldora::db
