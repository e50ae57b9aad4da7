// Projects linked to their keldora.yaml, through a real core on a real data directory and real
// files: opening, reloading after an edit on disk, writing the page's edits back, and the event
// that tells the page the file changed.
#include "project_file/linked_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/core.hpp"
#include "project_file/project_file.hpp"
#include "testing/testing.hpp"

namespace keldora::project_file {
namespace {

namespace fs = std::filesystem;

// The three services form the chain web → api → db, each listed before the one it needs, so
// opening the file has to cope with names that come later in it. api names no directory, which the
// tests expect to become the file's folder.
constexpr const char* kFile = R"yaml(# The team's stack.
name: Shop
services:
  web:
    directory: web
    commands: [npm run dev]
    dependsOn: [api]
  api:
    commands: [go run .]   # runs in the file's folder
    dependsOn: [db]
    env: {PORT: "8080"}
  db:
    commands: [./db.sh]
    readiness: {kind: command, target: test -e db.ready}
)yaml";

// Replaces the whole file in place. The stream is flushed and closed when it goes out of scope, so
// the next command can read the full text; binary mode keeps the bytes as given for exact
// comparisons.
void write(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Each test gets a fresh data directory, a checkout with kFile in `shop/keldora.yaml`, and a core
// whose events land in `sink_`. Tests drive the core through its commands and play the outside
// editor with `write`.
class LinkedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `link_path` resolves symbolic links first, since the commands report the file by its
    // resolved path: a temporary directory reached through a link would otherwise not compare
    // equal to `file_`.
    folder_ = link_path(checkout_.path()) / "shop";
    fs::create_directories(folder_);
    file_ = folder_ / "keldora.yaml";
    write(file_, kFile);
    core_ = open();
  }

  std::unique_ptr<Core> open() {
    auto core = Core::open({.data_dir = data_dir_.path(), .events = &sink_});
    EXPECT_TRUE(core) << core.error();
    return core ? std::move(*core) : nullptr;
  }

  CommandResult call(const std::string& name, Json args) {
    return core_->dispatcher().call_blocking(name, std::move(args));
  }

  // For commands that must succeed: a refusal fails the test without ending it and gives a null
  // Json. The streamed text is evaluated only on failure, so `error()` is not touched when the
  // result holds a value.
  Json ok(const std::string& name, Json args) {
    auto result = call(name, std::move(args));
    EXPECT_TRUE(result) << name << ": " << result.error().text;
    return result ? *result : Json();
  }

  // Service display name → its record.
  static std::map<std::string, Json> services_of(const Json& option) {
    std::map<std::string, Json> out;
    for (const auto& service : option["project"]["services"]) out[service["displayName"]] = service;
    return out;
  }

  // Members are destroyed in reverse order, so `core_` goes first, while the sink it was given and
  // the directories it uses still exist. Keep it declared last.
  testing::TempDir data_dir_;
  testing::TempDir checkout_;
  testing::RecordingSink sink_;
  fs::path folder_;
  fs::path file_;
  std::unique_ptr<Core> core_;
};

TEST_F(LinkedFilesTest, PreviewThenOpenAFolderLinksOneProject) {
  const Json preview = ok("preview_project_file", {{"path", folder_.string()}});
  EXPECT_EQ(preview["file"], file_.string());
  EXPECT_EQ(preview["format"], "keldora.yaml");
  EXPECT_EQ(preview["name"], "Shop");
  EXPECT_EQ(preview["notImported"], Json::array());
  EXPECT_FALSE(preview.contains("scripts"));
  ASSERT_EQ(preview["services"].size(), 3u);
  // Comparing the serialized text pins the field order and the defaults as well: `directory` made
  // absolute, `readiness` null and `restart` "never" although the file gives neither of the last
  // two.
  EXPECT_EQ(to_json_text(preview["services"][0]),
            R"({"name":"web","directory":")" + (folder_ / "web").string() +
                R"(","commands":["npm run dev"],"dependsOn":["api"],"readiness":null,)"
                R"("restart":"never","envKeys":[]})");
  EXPECT_EQ(preview["services"][1]["directory"], folder_.string());
  EXPECT_EQ(preview["services"][1]["envKeys"], Json({"PORT"}));
  EXPECT_EQ(preview["services"][2]["readiness"]["kind"], "command");
  // A new data directory already lists one project, so a count of 1 means nothing was added.
  EXPECT_EQ(ok("get_project_options", Json::object()).size(), 1u) << "the preview stores nothing";

  const Json opened = ok("open_project_file", {{"path", folder_.string()}});
  EXPECT_EQ(opened["project"]["file"], file_.string());
  const auto services = services_of(opened);
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services.at("web")["dependsOn"], Json({services.at("api")["id"]}));
  // The file itself, or a relative path to it, names the same link: one project.
  const Json again = ok("open_project_file", {{"path", file_.string()}});
  EXPECT_EQ(again["project"]["id"], opened["project"]["id"]);
  // The link is stored: another core on the same directory finds it.
  core_.reset();
  // The first core must be destroyed before this line: assigning alone would open the second one
  // on the directory while the first was still alive.
  core_ = open();
  int linked = 0;
  for (const auto& option : ok("get_project_options", Json::object())) {
    if (option["project"].contains("file")) {
      ++linked;
      EXPECT_EQ(option["project"]["file"], file_.string());
      EXPECT_EQ(option["project"]["id"], opened["project"]["id"]);
    } else {
      EXPECT_EQ(to_json_text(option["project"]).find("\"file\""), std::string::npos);
    }
  }
  EXPECT_EQ(linked, 1);
  EXPECT_EQ(ok("open_project_file", {{"path", folder_.string()}})["project"]["id"],
            opened["project"]["id"]);
}

TEST_F(LinkedFilesTest, FilesThatDoNotReadAreRefusedWithTheirProblems) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Positions are line and column, counted from 1. In the first text `tcp` is on the fifth line,
  // after four spaces, `readiness: ` (11 characters) and `{kind: ` (7), so it starts at column 4 +
  // 11 + 7 + 1 = 23.
  const std::vector<Case> cases = {
      {"name: Shop\nservices:\n  api:\n    commands: [go run .]\n    readiness: {kind: tcp}\n",
       ":5:23: services.api.readiness.kind: expected one of port, http, log, command"},
      {"name: [", ":1:1: end of sequence flow not found"},
  };
  for (const auto& c : cases) {
    write(file_, c.text);
    for (const char* command : {"preview_project_file", "open_project_file"}) {
      auto result = call(command, {{"path", folder_.string()}});
      ASSERT_FALSE(result) << command;
      EXPECT_EQ(result.error().code, "invalid-file");
      EXPECT_EQ(result.error().text, file_.string() + c.error);
    }
  }
  auto missing = call("preview_project_file", {{"path", (folder_ / "nothing").string()}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "invalid-file");
  EXPECT_EQ(ok("get_project_options", Json::object()).size(), 1u);
}

TEST_F(LinkedFilesTest, AnEditOnDiskIsListedThenApplied) {
  const Json opened = ok("open_project_file", {{"path", folder_.string()}});
  const std::string id = opened["project"]["id"];
  const std::string unchanged = to_json_text(ok("project_file_changes", {{"projectId", id}}));
  EXPECT_EQ(unchanged, R"({"added":[],"changed":[],"removed":[]})");

  // A worker added, the api's command changed, the database removed (and the api's dependency
  // on it with it); web stays as it was.
  const std::string edited = R"yaml(# The team's stack.
name: Shop
description: Now with a worker
services:
  web:
    directory: web
    commands: [npm run dev]
    dependsOn: [api]
  api:
    commands: [go run ./cmd/api]
  worker:
    commands: [./work.sh]
    dependsOn: [api]
)yaml";
  write(file_, edited);
  // api is listed once although its command, its dependency and its env all differ. web still
  // depends on api, but its own entry is the same, so it is not listed.
  EXPECT_EQ(to_json_text(ok("project_file_changes", {{"projectId", id}})),
            R"({"added":["worker"],"changed":["api"],"removed":["db"]})");

  const Json reloaded = ok("reload_project_file", {{"projectId", id}});
  EXPECT_EQ(reloaded["project"]["id"], id);
  EXPECT_EQ(reloaded["description"], "Now with a worker");
  const auto services = services_of(reloaded);
  ASSERT_EQ(services.size(), 3u);
  EXPECT_FALSE(services.contains("db"));
  EXPECT_EQ(services.at("api")["commands"], Json({"go run ./cmd/api"}));
  EXPECT_EQ(services.at("api")["dependsOn"], Json::array());
  EXPECT_EQ(services.at("worker")["dependsOn"], Json({services.at("api")["id"]}));
  EXPECT_EQ(services.at("worker")["directory"], folder_.string());
  // Services are matched by name, so an untouched one keeps its id across the reload; a new id
  // would break whatever refers to the old one.
  EXPECT_EQ(services.at("web")["id"], services_of(opened).at("web")["id"]);
  EXPECT_EQ(to_json_text(ok("project_file_changes", {{"projectId", id}})), unchanged);
  EXPECT_EQ(read(file_), edited) << "a reload never writes the file";

  // Turning a dependency around applies too.
  std::string turned = edited;
  // The searched text includes the api lines so that it is web's dependency that is cut out, not
  // worker's identical line. The edge web → api becomes api → web; both together would be a cycle,
  // so the reload must not fail because the old edge is still stored.
  turned.replace(
      turned.find("    dependsOn: [api]\n  api:\n    commands: [go run ./cmd/api]\n"),
      std::string("    dependsOn: [api]\n  api:\n    commands: [go run ./cmd/api]\n").size(),
      "  api:\n    commands: [go run ./cmd/api]\n    dependsOn: [web]\n");
  write(file_, turned);
  EXPECT_EQ(to_json_text(ok("project_file_changes", {{"projectId", id}})),
            R"({"added":[],"changed":["web","api"],"removed":[]})");
  ok("reload_project_file", {{"projectId", id}});
  EXPECT_EQ(to_json_text(ok("project_file_changes", {{"projectId", id}})), unchanged);

  write(file_, "name: [");
  auto broken = call("project_file_changes", {{"projectId", id}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, "invalid-file");
  const Json plain = ok("create_project", {{"payload", {{"name", "Plain"}}}});
  auto unlinked = call("reload_project_file", {{"projectId", plain["project"]["id"]}});
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().code, "not-linked");
}

TEST_F(LinkedFilesTest, EditsOfTheStoreAreWrittenBackToTheFile) {
  const Json opened = ok("open_project_file", {{"path", folder_.string()}});
  const std::string id = opened["project"]["id"];
  const Json api = services_of(opened).at("api");
  // The payload leaves out `env`; the check on PORT further down relies on an absent `env` keeping
  // the stored one.
  ok("update_service", {{"payload",
                         {{"projectId", id},
                          {"serviceId", api["id"]},
                          {"displayName", "api"},
                          {"directory", api["directory"]},
                          {"commands", {"go build .", "./api"}},
                          {"port", "8080"}}}});
  ok("create_service", {{"payload",
                         {{"projectId", id},
                          {"name", "cache"},
                          {"commands", {"redis-server"}},
                          {"directory", (folder_ / "cache").string()}}}});
  const std::string db_id = services_of(opened).at("db")["id"];
  // An explicit empty `dependsOn` takes api off db before db is deleted, so the written file
  // cannot name a service that is no longer in it.
  ok("update_service", {{"payload",
                         {{"projectId", id},
                          {"serviceId", api["id"]},
                          {"displayName", "api"},
                          {"directory", api["directory"]},
                          {"commands", {"go build .", "./api"}},
                          {"port", "8080"},
                          {"dependsOn", Json::array()}}}});
  ok("delete_service", {{"projectId", id}, {"serviceId", db_id}});

  const std::string text = read(file_);
  auto definition = parse_project_file(text);
  ASSERT_TRUE(definition) << text;
  ASSERT_EQ(definition->services.size(), 3u) << text;
  // The file's own order first, a new service last; directories relative to the file.
  EXPECT_EQ(definition->services[0].name, "web");
  EXPECT_EQ(definition->services[0].directory, "web");
  EXPECT_EQ(definition->services[1].name, "api");
  EXPECT_EQ(definition->services[1].commands, (std::vector<std::string>{"go build .", "./api"}));
  EXPECT_EQ(definition->services[1].port, "8080");
  EXPECT_EQ(definition->services[1].env, (db::EnvMap{{"PORT", "8080"}}));
  // The file gave api no directory. The store holds the folder's absolute path, which is written
  // relative to that same folder as `.`.
  EXPECT_EQ(definition->services[1].directory, ".");
  EXPECT_EQ(definition->services[2].name, "cache");
  EXPECT_EQ(definition->services[2].directory, "cache");
  // What was written is what is stored: nothing to reload, and no temporary file left behind.
  EXPECT_EQ(to_json_text(ok("project_file_changes", {{"projectId", id}})),
            R"({"added":[],"changed":[],"removed":[]})");
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++entries;
  EXPECT_EQ(entries, 1);

  // An edit on disk not reloaded yet, or a file that does not read, is never overwritten.
  for (const std::string& edited : {text + "# mine\n", std::string("name: [")}) {
    write(file_, edited);
    // The store command succeeds even though the file is left alone. The text's length keeps the
    // two service names apart: the second is "mail 7".
    ok("create_service", {{"payload",
                           {{"projectId", id},
                            {"name", "mail " + std::to_string(edited.size())},
                            {"commands", {"mailpit"}}}}});
    EXPECT_EQ(read(file_), edited);
  }
}

TEST_F(LinkedFilesTest, AChangeOnDiskIsAnnouncedOnceAndTheCoresOwnWritesAreNot) {
  const Json opened = ok("open_project_file", {{"path", folder_.string()}});
  const std::string id = opened["project"]["id"];
  const auto changed = [&] { return sink_.events_named(kProjectFileChangedEvent).size(); };

  // An editor's save: a few writes in a row.
  std::string text = kFile;
  // Three writes with no pause, meant to fall within the 300 ms quiet period and so to end in one
  // event.
  for (int i = 0; i < 3; ++i) {
    text += "# edit " + std::to_string(i) + "\n";
    write(file_, text);
  }
  ASSERT_TRUE(sink_.wait_for(
      [](const std::vector<testing::RecordedEvent>& events) {
        return std::ranges::any_of(
            events, [](const auto& e) { return e.name == kProjectFileChangedEvent; });
      },
      std::chrono::seconds(5)));
  // The first event has arrived; 800 ms is more than twice the quiet period, long enough for a
  // wrongly sent second one to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const auto events = sink_.events_named(kProjectFileChangedEvent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(to_json_text(events[0].payload),
            R"({"projectId":")" + id + R"(","file":")" + file_.string() + R"("})");

  // The core's own write-back, and a reload, announce nothing.
  sink_.clear();
  const Json api = services_of(opened).at("api");
  ok("update_service", {{"payload",
                         {{"projectId", id},
                          {"serviceId", api["id"]},
                          {"displayName", "api"},
                          {"commands", {"go run ./api"}}}}});
  ok("reload_project_file", {{"projectId", id}});
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(changed(), 0u);
  // Shows that the write-back took place; without it the silence above would prove nothing. kFile
  // has `go run .` but not `go run ./api`.
  EXPECT_NE(read(file_).find("go run ./api"), std::string::npos);

  // A deleted project hears of its file no more.
  ok("delete_project", {{"projectId", id}});
  // kFile differs from the text last written by the core, so this write would be announced if the
  // project were still followed.
  write(file_, kFile);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(changed(), 0u);
}

}  // namespace
}  // namespace keldora::project_file
