/*
 * Runs the importer through its public functions and compares whole lists and whole preview texts,
 * so a change in wording, order or spacing shows up as a failure. Good inputs pass through
 * read_ok(), after which the services and the preview are checked. Bad inputs sit in a table and
 * go straight to read_import(), each with the exact errors it must give. The inputs are literals
 * and the tests share no state, so each can run alone.
 */
#include "project_file/imports.hpp"

#include <gtest/gtest.h>

namespace keldora::project_file {
namespace {

// Reads an input that is expected to succeed. On errors it records a failure with their texts and
// returns an empty result, because ADD_FAILURE() does not stop the test; callers therefore assert
// the number of services before they index into them.
ImportResult read_ok(ImportFormat format, std::string_view text, const ImportContext& context) {
  auto result = read_import(format, text, context);
  if (!result) {
    std::string texts;
    for (const auto& error : result.error()) texts += error.text() + "\n";
    ADD_FAILURE() << texts;
    return {};
  }
  return std::move(*result);
}

TEST(Imports, ProcfileLinesBecomeServicesInTheFilesFolderWithTheEnvFileBesideIt) {
  // The text mixes a comment, a CRLF line, a blank line, an indented name, a command with its own
  // colon and a last line without a newline. Three services must come out, with the spaces around
  // names and commands gone.
  const auto result = read_ok(ImportFormat::kProcfile,
                              "# the shop\n"
                              "web: bundle exec puma -p $PORT\r\n"
                              "\n"
                              "  worker:   bundle exec sidekiq -q default:2\n"
                              "release: ./bin/migrate",
                              {.folder_name = "shop", .env_file_beside = true});
  const auto& project = result.definition;
  EXPECT_EQ(project.name, "shop");
  ASSERT_EQ(project.services.size(), 3U);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"web", "bundle exec puma -p $PORT"},
      {"worker", "bundle exec sidekiq -q default:2"},
      {"release", "./bin/migrate"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& service = project.services[i];
    EXPECT_EQ(service.name, expected[i].first);
    EXPECT_EQ(service.commands, std::vector<std::string>{expected[i].second});
    EXPECT_EQ(service.directory, ".");
    EXPECT_EQ(service.env_file, ".env");
  }
  // The directory "." shows as the folder itself, and restart does not appear because it is still
  // "never".
  EXPECT_EQ(preview_text(ImportFormat::kProcfile, result, "/home/me/shop"),
            "Project \"shop\" from Procfile, 3 services:\n"
            "  web\n"
            "    directory: /home/me/shop\n"
            "    command: bundle exec puma -p $PORT\n"
            "    envFile: .env\n"
            "  worker\n"
            "    directory: /home/me/shop\n"
            "    command: bundle exec sidekiq -q default:2\n"
            "    envFile: .env\n"
            "  release\n"
            "    directory: /home/me/shop\n"
            "    command: ./bin/migrate\n"
            "    envFile: .env\n");
  // Without a .env beside the file the field must stay unset, not become an empty text. at()
  // throws on an empty list, where an index would be undefined behaviour.
  const auto without = read_ok(ImportFormat::kProcfile, "web: puma\n", {.folder_name = "shop"});
  EXPECT_EQ(without.definition.services.at(0).env_file, std::nullopt);
}

TEST(Imports, RunnerYamlKeepsDependenciesProbesEnvironmentAndRestart) {
  // The keys with no counterpart sit at several depths: at the top, in a process, in a probe and
  // in availability. The api process also depends on two others with different conditions, which
  // must both end up as plain names in file order.
  constexpr std::string_view kFile = R"yaml(version: "0.5"
log_location: /tmp/all.log
processes:
  db:
    command: postgres -D data
    working_dir: ./db
    readiness_probe:
      exec:
        command: pg_isready
      initial_delay_seconds: 5
      period_seconds: 2
      failure_threshold: 10
      timeout_seconds: 1
    availability:
      restart: always
      backoff_seconds: 2
  migrate:
    command: ./migrate
    depends_on:
      db:
        condition: process_healthy
  api:
    command: npm run dev
    working_dir: /srv/api
    environment:
      - PORT=3000
      - GREETING=a=b
    depends_on:
      db:
        condition: process_started
      migrate:
        condition: process_completed_successfully
    readiness_probe:
      http_get:
        host: localhost
        port: 3000
        path: health
    availability:
      restart: on_failure
    shutdown:
      signal: 2
  worker:
    command: ./work
    ready_log_line: "ready (1.0)"
    availability:
      restart: "no"
)yaml";
  const auto result = read_ok(ImportFormat::kProcessRunner, kFile, {.folder_name = "stack"});
  const auto& services = result.definition.services;
  EXPECT_EQ(result.definition.name, "stack");
  ASSERT_EQ(services.size(), 4U);
  EXPECT_EQ(services[0].directory, "./db");
  // The timeout is 5 + 2 * 10 = 25 seconds from the delay, period and threshold, and the interval
  // is 2 * 1000 ms. The probe's own timeout_seconds plays no part in it.
  EXPECT_EQ(
      services[0].readiness,
      (db::Readiness{
          .kind = "command", .target = "pg_isready", .timeout_seconds = 25, .interval_ms = 2000}));
  EXPECT_EQ(services[0].restart, "always");
  EXPECT_EQ(services[1].depends_on, std::vector<std::string>{"db"});
  EXPECT_EQ(services[1].directory, ".");
  EXPECT_EQ(services[2].depends_on, (std::vector<std::string>{"db", "migrate"}));
  // The path "health" gains its slash, and with no timing fields the timeout and interval keep
  // their defaults, which is why the preview shows neither.
  EXPECT_EQ(services[2].readiness,
            (db::Readiness{.kind = "http", .target = "http://localhost:3000/health"}));
  // The value of GREETING holds an equals sign, so this fails if the split moves to the last one.
  EXPECT_EQ(services[2].env, (db::EnvMap{{"GREETING", "a=b"}, {"PORT", "3000"}}));
  EXPECT_EQ(services[2].restart, "on-failure");
  // The parentheses and the dot come out escaped, as the line is meant literally.
  EXPECT_EQ(services[3].readiness, (db::Readiness{.kind = "log", .target = "ready \\(1\\.0\\)"}));
  EXPECT_EQ(services[3].restart, "never");
  // The last line follows the order of reading: the top-level keys are noted before any process is
  // opened, then each process adds its own in turn.
  EXPECT_EQ(preview_text(ImportFormat::kProcessRunner, result, "/work/stack"),
            "Project \"stack\" from process runner YAML, 4 services:\n"
            "  db\n"
            "    directory: /work/stack/db\n"
            "    command: postgres -D data\n"
            "    readiness: command pg_isready, timeout 25 s, every 2000 ms\n"
            "    restart: always\n"
            "  migrate\n"
            "    directory: /work/stack\n"
            "    command: ./migrate\n"
            "    dependsOn: db\n"
            "  api\n"
            "    directory: /srv/api\n"
            "    command: npm run dev\n"
            "    dependsOn: db, migrate\n"
            "    readiness: http http://localhost:3000/health\n"
            "    restart: on-failure\n"
            "    env: GREETING, PORT\n"
            "  worker\n"
            "    directory: /work/stack\n"
            "    command: ./work\n"
            "    readiness: log ready \\(1\\.0\\)\n"
            "not imported: version, log_location, processes.db.readiness_probe.timeout_seconds, "
            "processes.db.availability.backoff_seconds, processes.api.shutdown\n");
}

TEST(Imports, PackageJsonMakesTheChosenScriptsOrListsThem) {
  constexpr std::string_view kFile = R"({
  "name": "web-app",
  "scripts": {"dev": "vite", "api": "node server.js", "build": "tsc -b && vite build",
              "lint:fix": "eslint --fix ."}
})";
  // No scripts in the context means a list to choose from. It must keep the file's order, which
  // here is not alphabetical: dev comes before api.
  const auto listed = read_ok(ImportFormat::kPackageJson, kFile, {.folder_name = "web"});
  EXPECT_TRUE(listed.needs_choice);
  EXPECT_TRUE(listed.definition.services.empty());
  EXPECT_EQ(preview_text(ImportFormat::kPackageJson, listed, "/w"),
            "Scripts in package.json (choose with --scripts NAME,NAME):\n"
            "  dev: vite\n"
            "  api: node server.js\n"
            "  build: tsc -b && vite build\n"
            "  lint:fix: eslint --fix .\n");

  // The services follow the order of the choice, api before dev, not that of the file. The colon
  // in lint:fix needs no quotes in the command, and the name in the file wins over the folder's
  // "web".
  const auto chosen = read_ok(ImportFormat::kPackageJson, kFile,
                              {.folder_name = "web", .scripts = {{"api", "dev", "lint:fix"}}});
  EXPECT_FALSE(chosen.needs_choice);
  EXPECT_EQ(chosen.definition.name, "web-app");
  EXPECT_EQ(preview_text(ImportFormat::kPackageJson, chosen, "/w/app"),
            "Project \"web-app\" from package.json, 3 services:\n"
            "  api\n"
            "    directory: /w/app\n"
            "    command: npm run api\n"
            "  dev\n"
            "    directory: /w/app\n"
            "    command: npm run dev\n"
            "  lint:fix\n"
            "    directory: /w/app\n"
            "    command: npm run lint:fix\n");
}

TEST(Imports, FormatIsPickedByNameThenByContent) {
  // keldora.yml holds `processes`, yet its name decides. The process-compose.yaml and stack.yaml
  // names decide nothing, so their content does. broken.yaml does not parse and falls to the
  // project file's reader, which can then report the error.
  const std::vector<std::tuple<std::string, std::string, ImportFormat>> cases = {
      {"app/Procfile", "web: x", ImportFormat::kProcfile},
      {"Procfile.dev", "web: x", ImportFormat::kProcfile},
      {"package.json", "{}", ImportFormat::kPackageJson},
      {"keldora.yml", "processes: {}", ImportFormat::kProjectFile},
      {"process-compose.yaml", "version: '0.5'\nprocesses:\n  a: {command: x}\n",
       ImportFormat::kProcessRunner},
      {"stack.yaml", "name: Shop\nservices: {}\n", ImportFormat::kProjectFile},
      {"broken.yaml", "processes: [", ImportFormat::kProjectFile},
  };
  for (const auto& [file, text, format] : cases) {
    EXPECT_EQ(detect_format(file, text), format) << file;
  }
}

TEST(Imports, BadInputsNameTheirPlace) {
  // Expected texts start with line and column where the reader knows them, then the key path, then
  // the message. In the long runner case the unknown dependency at 6:7 is found last but must
  // stand third, which checks the sorting. That case also shows that one bad field does not hide
  // the next. Errors about parsed JSON values have no position, since the parsed tree does not
  // keep one.
  const std::vector<std::tuple<ImportFormat, std::string, std::vector<std::string>>> cases = {
      {ImportFormat::kProcfile,
       "web: puma\nworker\n: lonely\nweb: again\n  api:   \n",
       {"2:1: expected \"name: command\"", "3:1: Service name is required",
        "4:1: web: duplicate name",
        "5:7: api: At least one command is required to create a service"}},
      {ImportFormat::kProcfile,
       "# only a comment\n\n",
       {"no services: expected a \"name: command\" line for each"}},
      {ImportFormat::kProcessRunner,
       "processes:\n"
       "  api:\n"
       "    working_dir: api\n"
       "    depends_on:\n"
       "      db: {condition: process_ready}\n"
       "      cache: {}\n"
       "    environment: [PORT]\n"
       "    availability: {restart: sometimes}\n"
       "  db:\n"
       "    command: postgres\n"
       "    readiness_probe:\n"
       "      http_get: {path: /}\n"
       "      period_seconds: 0\n"
       "  web:\n"
       "    command: serve\n"
       "    readiness_probe: {tcp_socket: {port: 80}}\n",
       {"2:3: processes.api.command: At least one command is required to create a service",
        "5:23: processes.api.depends_on.db.condition: expected one of process_started, "
        "process_healthy, process_completed_successfully, process_completed, process_log_ready",
        "6:7: processes.api.depends_on.cache: Unknown dependency \"cache\": no process with that "
        "name in this file",
        "7:19: processes.api.environment[0]: expected \"NAME=value\"",
        "8:29: processes.api.availability.restart: expected one of always, on_failure, no",
        "12:17: processes.db.readiness_probe.http_get.port: expected a port",
        "13:23: processes.db.readiness_probe.period_seconds: expected an integer from 1 to 600",
        "16:22: processes.web.readiness_probe: expected http_get or exec"}},
      {ImportFormat::kProcessRunner,
       "processes:\n  api:\n    command: x\n    readiness_probe:\n      exec: {}\n",
       {"5:7: processes.api.readiness_probe: A command readiness check needs a target (the "
        "command to run)"}},
      {ImportFormat::kProcessRunner,
       "processes:\n  api:\n    command: [x\n",
       {"4:1: end of sequence flow not found"}},
      {ImportFormat::kPackageJson,
       "{\n  \"scripts\": {\"dev\": \"vite\",}\n}\n",
       {"2:29: syntax error while parsing object key - unexpected '}'; expected string literal"}},
      {ImportFormat::kPackageJson, "[1]", {"expected an object"}},
      {ImportFormat::kPackageJson,
       "{\"version\": 1e999, \"scripts\": {\"dev\": \"x\"}}",
       {"number overflow parsing '1e999'"}},
      {ImportFormat::kPackageJson,
       "{\"name\": \"x\"}",
       {"scripts: expected an object of scripts by name"}},
      {ImportFormat::kPackageJson,
       "{\"scripts\": {\"dev\": \"vite\", \"n\": 1}}",
       {"scripts.n: expected a text", "scripts.api: no such script; expected one of dev"}},
  };
  for (const auto& [format, text, expected] : cases) {
    // The same context serves the whole table, though only package.json uses the scripts. In its
    // last case "n" is left out of the names on offer because its command is not a text, so the
    // error for "api" lists dev alone.
    const auto result =
        read_import(format, text, {.folder_name = "f", .scripts = {{"dev", "api"}}});
    std::vector<std::string> texts;
    if (!result) {
      for (const auto& error : result.error()) texts.push_back(error.text());
    }
    // An input that reads without errors leaves `texts` empty, so a wrongly accepted file fails
    // here as well.
    EXPECT_EQ(texts, expected) << text;
  }
}

}  // namespace
}  // namespace keldora::project_file
