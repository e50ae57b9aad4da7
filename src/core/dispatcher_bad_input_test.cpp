// Every command of the assembled core, fed malformed input: each call must reply (no crash, no
// hang) with an error text or a valid JSON result, and a refused call must not change the
// stored projects. The table is read from the dispatcher, so commands added later are covered.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "core/core.hpp"
#include "lib/log.hpp"
#include "lib/utf8.hpp"
#include "testing/testing.hpp"

namespace keldora {
namespace {

using namespace std::chrono_literals;

// Commands that start a process (a shell, git, a one-off command) when their arguments are
// well-formed enough. They still get every input that is malformed for all commands.
const std::set<std::string, std::less<>> kStartsProcesses = {
    "pty_spawn", "run_terminal_command", "switch_branch", "fetch_branches", "get_git_info",
};

// Arguments that no command can accept in full.
std::vector<Json> malformed_for_everyone() {
  std::vector<Json> out = {
      Json(42),
      Json("text"),
      Json::array({1, 2}),
      Json(true),
      Json(1.5),
      Json(nullptr),
      Json::object(),
      // Every key a command of the table reads, with a type no command accepts for it.
      Json::parse(R"({"projectId":1,"serviceId":[],"status":{},"payload":5,"updates":"x",)"
                  R"("directory":3,"gitRoot":false})"),
      Json::parse(R"({"projectId":null,"serviceId":null,"status":null,"payload":null,)"
                  R"("updates":null,"directory":null,"gitRoot":null})"),
      Json::parse(
          R"({"payload":{"name":1,"projectId":2,"serviceId":3,"displayName":4,)"
          R"("description":5,"commands":6,"directory":7,"port":8,"status":9,"sessionId":10,)"
          R"("data":11,"cols":"x","rows":"y","command":12,"gitRoot":13,"branch":14},)"
          R"("updates":[{"projectId":1},2]})"),
  };
  return out;
}

// Well-typed arguments whose every text is `text`.
Json everything_as(const std::string& text) {
  Json record = Json::object();
  for (const char* key :
       {"name", "projectId", "serviceId", "displayName", "description", "directory", "port",
        "status", "sessionId", "data", "command", "gitRoot", "branch"}) {
    record[key] = text;
  }
  record["commands"] = Json::array({text});
  Json args = Json::object();
  for (const char* key : {"projectId", "serviceId", "status", "directory", "gitRoot"})
    args[key] = text;
  args["payload"] = record;
  args["updates"] =
      Json::array({Json::object({{"projectId", text}, {"serviceId", text}, {"status", text}})});
  return args;
}

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Silent, as the application is by default: some commands log the ids they were given.
    log::init_from_environment();
    auto core = Core::open({.data_dir = dir_.path(), .events = &sink_});
    ASSERT_TRUE(core.has_value()) << core.error();
    core_ = std::move(*core);
  }

  // Waits for the reply with a generous bound, so a command that never replies fails the test
  // instead of hanging it.
  std::optional<CommandResult> call(const std::string& name, const Json& args) {
    auto reply = std::make_shared<std::promise<CommandResult>>();
    auto future = reply->get_future();
    core_->dispatcher().call(name, args,
                             [reply](CommandResult r) { reply->set_value(std::move(r)); });
    if (future.wait_for(120s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  std::string stored_projects() {
    const auto options = core_->dispatcher().call_blocking("get_project_options", Json::object());
    return options ? to_json_text(*options) : "error: " + options.error();
  }

  void check(const std::string& name, const Json& args, const std::string& label) {
    SCOPED_TRACE(name + " with " + label);
    const std::string before = stored_projects();
    const auto reply = call(name, args);
    ASSERT_TRUE(reply.has_value()) << "no reply";
    if (*reply) {
      // A valid result: its text is JSON that reads back, in valid UTF-8.
      const std::string text = to_json_text(**reply);
      EXPECT_TRUE(is_valid_utf8(text));
      EXPECT_FALSE(Json::parse(text, nullptr, false).is_discarded());
    } else {
      EXPECT_FALSE(reply->error().empty());
      EXPECT_EQ(stored_projects(), before) << "a refused call changed the store";
    }
  }

  keldora::testing::TempDir dir_;
  keldora::testing::RecordingSink sink_;
  std::unique_ptr<Core> core_;
};

TEST_F(BadInputTest, EveryCommandSurvivesMalformedArguments) {
  const auto names = core_->dispatcher().names();
  ASSERT_FALSE(names.empty());
  const auto inputs = malformed_for_everyone();
  for (const std::string& name : names) {
    for (size_t i = 0; i < inputs.size(); ++i) check(name, inputs[i], "input " + inputs[i].dump());
  }
}

TEST_F(BadInputTest, EveryCommandSurvivesHostileTexts) {
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"a 1 MB text", std::string(1 << 20, 'x')},
      {"embedded NULs", std::string("a\0b\0", 4)},
      {"invalid UTF-8", "bad \xFF\xFE \xC0\x80 \xED\xA0\x80 end"},
      {"blank", " \t\u3000"},
  };
  for (const std::string& name : core_->dispatcher().names()) {
    if (kStartsProcesses.contains(name)) continue;
    for (const auto& [label, text] : texts) check(name, everything_as(text), label);
  }
  // What the store accepted is stored as valid UTF-8 and reads back.
  const std::string stored = stored_projects();
  EXPECT_TRUE(is_valid_utf8(stored));
}

}  // namespace
}  // namespace keldora
