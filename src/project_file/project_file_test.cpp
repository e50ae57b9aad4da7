/*
 * Checks parsing and writing from three sides: a definition with many awkward texts has to survive
 * a round trip, a short hand-written file has to come out with its defaults, and broken files have
 * to give exact error texts. The error cases compare the whole list of formatted errors, so
 * wording, position and order are tested together. Some of that wording comes from the db rules
 * and from yaml-cpp, so a change there shows up here as well.
 */
#include "project_file/project_file.hpp"

#include <gtest/gtest.h>

namespace keldora::project_file {
namespace {

// Gives an empty list for a file that parses. Each case below expects at least one error, so a
// broken file accepted by mistake still fails its comparison.
std::vector<std::string> error_texts(std::string_view text) {
  const auto parsed = parse_project_file(text);
  std::vector<std::string> out;
  if (parsed) return out;
  for (const auto& error : parsed.error()) out.push_back(error.text());
  return out;
}

// Every field set, with texts YAML would otherwise read as something else (null, numbers,
// booleans, comments, several lines, a leading dash).
ProjectDefinition full_definition() {
  ProjectDefinition project{.name = "Shop: the store",
                            .description = "Everything the shop runs\non two lines",
                            .tags = {"web", "yes", "# not a comment"},
                            .services = {}};
  // Depends on two services that come later, since order in the file does not matter to the
  // dependency check. `~` as a list item has to stay a text: read as null it would fail with
  // "expected a text". The timeout of 90 differs from the default of 60, so it has to be written.
  // The value ending in \r survives only through the double quotes the writer adds.
  project.services.push_back({.name = "api",
                              .display_name = std::nullopt,
                              .description = "The API",
                              .directory = "services/api",
                              .commands = {"npm install", "npm run dev -- --port 3000"},
                              .port = "3000",
                              .depends_on = {"db", "~"},
                              .readiness = db::Readiness{.kind = "http",
                                                         .target = "http://localhost:3000/health",
                                                         .timeout_seconds = 90,
                                                         .interval_ms = 250},
                              .restart = "on-failure",
                              .env = {{"CR", "ends in a carriage return\r"},
                                      {"EMPTY", ""},
                                      {"NODE_ENV", "development"},
                                      {"NULLISH", "null"},
                                      {"TILDE", "~"},
                                      {"TRUE", "true"}},
                              .env_file = ".env.local",
                              .tags = {"backend", "- dash"}});
  // Covers what the writer leaves out: empty description, default timeout, no target or interval,
  // empty lists and env. The port has to be numeric here because a port check needs one.
  project.services.push_back({.name = "db",
                              .display_name = "Database (main)",
                              .description = "",
                              .directory = "../shared/db",
                              .commands = {"docker compose up db"},
                              .port = "5432",
                              .depends_on = {},
                              .readiness = db::Readiness{.kind = "port",
                                                         .target = std::nullopt,
                                                         .timeout_seconds = 60,
                                                         .interval_ms = std::nullopt},
                              .restart = "always",
                              .env = {},
                              .env_file = std::nullopt,
                              .tags = {}});
  // The name has to survive as a key that YAML would otherwise read as null. Having no directory
  // tests the explicit `directory: null`; were the key left out, "." would come back and the
  // comparison would fail. A port that is not a number passes here because a log check does not
  // need it. The edges api → db, api → ~ and ~ → db form no cycle, as the parser requires.
  project.services.push_back({.name = "~",
                              .display_name = std::nullopt,
                              .description = "",
                              .directory = std::nullopt,
                              .commands = {"tail -f log.txt"},
                              .port = "CONVEX",
                              .depends_on = {"db"},
                              .readiness = db::Readiness{.kind = "log",
                                                         .target = "ready in \\d+ ms",
                                                         .timeout_seconds = 5,
                                                         .interval_ms = std::nullopt},
                              .restart = "never",
                              .env = {},
                              .env_file = std::nullopt,
                              .tags = {}});
  return project;
}

TEST(ProjectFileTest, WrittenFileReadsBackAsTheSameDefinition) {
  const ProjectDefinition project = full_definition();
  const std::string text = write_project_file(project);
  ASSERT_TRUE(text.starts_with("# yaml-language-server: $schema=")) << text;
  const auto parsed = parse_project_file(text);
  ASSERT_TRUE(parsed) << text << "\n" << parsed.error().front().text();
  EXPECT_EQ(*parsed, project) << text;
  // Writing again has to give the same text, so a file that is read and saved unchanged does not
  // differ.
  EXPECT_EQ(write_project_file(*parsed), text);
}

TEST(ProjectFileTest, HandWrittenFileFillsDefaults) {
  // The last line is an ordinary literal because a raw string would keep `\xff` as four
  // characters. Its six spaces place RAW under `env`, and the space after `\xff` ends the escape,
  // which would otherwise take in the b as another hex digit.
  const auto parsed = parse_project_file(R"(name: Shop
services:
  web:
    commands: [bun dev]
    # a comment between keys
    readiness: {kind: command, target: curl -f localhost}
    env:
      DEBUG:
      PORT: 8080
)"
                                         "      RAW: \"a\xff b\"\n");
  ASSERT_TRUE(parsed) << parsed.error().front().text();
  // An ASSERT, because front() on an empty list is undefined.
  ASSERT_EQ(parsed->services.size(), 1U);
  const ServiceDefinition& web = parsed->services.front();
  EXPECT_EQ(web.commands, std::vector<std::string>{"bun dev"});
  EXPECT_EQ(web.readiness, (db::Readiness{.kind = "command",
                                          .target = "curl -f localhost",
                                          .timeout_seconds = 60,
                                          .interval_ms = std::nullopt}));
  // Not in the file, so this is the initial value of the struct. In `env` below, `DEBUG:` is null
  // and becomes an empty value, while 8080 is kept as the text it was written as.
  EXPECT_EQ(web.restart, "never");
  // Left out, the directory is the file's own folder.
  EXPECT_EQ(web.directory, ".");
  // Bytes that are not UTF-8 are replaced, as writing the file would.
  EXPECT_EQ(web.env, (db::EnvMap{{"DEBUG", ""}, {"PORT", "8080"}, {"RAW", "a\uFFFD b"}}));
}

TEST(ProjectFileTest, InvalidFilesNameLineColumnAndPath) {
  struct Case {
    const char* file;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"name: Shop\nservices:\n  api:\n    commands: [x]\n    readiness:\n      kind: tcp\n",
       {"6:13: services.api.readiness.kind: expected one of port, http, log, command"}},
      {"name: Shop\nservices:\n  api:\n    commands: [x]\n    readiness: {target: x}\n",
       {"5:16: services.api.readiness.kind: expected one of port, http, log, command"}},
      {"name: Shop\nservices:\n  api:\n    commands: [x]\n    readiness: {kind: port}\n",
       {"5:16: services.api.readiness: A port readiness check needs a numeric port"}},
      {"name: Shop\nservices:\n  api:\n    commands: [x]\n    readiness: {kind: http, target: "
       "localhost}\n",
       {"5:16: services.api.readiness: An http readiness check needs an http:// or https:// "
        "address, not \"localhost\""}},
      {"name: Shop\nservices:\n  api:\n    commands: [x]\n    readiness: {kind: log, target: "
       "x, timeoutSeconds: 0}\n",
       {"5:55: services.api.readiness.timeoutSeconds: expected an integer from 1 to 86400"}},
      {"name: Shop\nservices:\n  api:\n    commands: [x]\n    restart: sometimes\n",
       {"5:14: services.api.restart: Unknown restart policy \"sometimes\": expected never, "
        "on-failure or always"}},
      {"name: Shop\nservices:\n  api:\n    commands: [x]\n    env:\n      1X: a\n",
       {"6:11: services.api.env.1X: Invalid environment variable name \"1X\": use letters, "
        "digits and _, not starting with a digit"}},
      {"name: Shop\nservices:\n  api:\n    command: x\n    port: [1]\n",
       {"3:3: services.api.commands: At least one command is required to create a service",
        "4:5: services.api.command: unknown key; expected one of displayName, description, "
        "directory, commands, port, dependsOn, readiness, restart, env, envFile, tags",
        "5:11: services.api.port: expected a text"}},
      {"name: Shop\nservices:\n  api:\n    commands: []\n",
       {"4:15: services.api.commands: At least one command is required to create a service"}},
      {"name: Shop\nversion: 2\nservices:\n  api:\n    commands: [x]\n",
       {"2:1: version: unknown key; expected one of name, description, tags, services"}},
      {"description: x\n", {"1:1: name: Project name is required"}},
      {"name: Shop\nname: Other\n", {"2:1: name: duplicate key"}},
      {"name: Shop\nservices:\n  api:\n    commands: [x]\n  api:\n    commands: [y]\n",
       {"5:3: services.api: duplicate key"}},
      {"name: Shop\nservices:\n  api:\n    commands: [x]\n    dependsOn: [cache]\n",
       {"5:16: services.api.dependsOn: Unknown dependency \"cache\": no service with that name "
        "in this file"}},
      {"name: Shop\nservices:\n  a:\n    commands: [x]\n    dependsOn: [b]\n  b:\n    commands: "
       "[x]\n    dependsOn: [a]\n",
       {"5:16: services.a.dependsOn: dependency cycle: a \u2192 b \u2192 a"}},
      {"name: Shop\nservices: [api]\n", {"2:11: services: expected a map of services by name"}},
      {"name: Shop\nservices:\n  api:\n    commands: [x\n",
       {"5:1: end of sequence flow not found"}},
      {"- just\n- a list\n", {"1:1: expected a map with name, description, tags and services"}},
      {"", {"expected a map with name, description, tags and services"}},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the file's text in the output
    // tells which one failed.
    EXPECT_EQ(error_texts(c.file), c.errors) << c.file;
  }
}

}  // namespace
}  // namespace keldora::project_file
