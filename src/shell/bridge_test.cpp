/*
 * Drives the bridge the way a page does: JSON text goes in through receive, and the replies are
 * read back from the transfers a recording peer collects. The fixture puts a three-command
 * dispatcher behind the bridge, with a fake UI and a recording event sink behind the facilities,
 * so a test can compare the reply with the side effect. Replies are seen only after the manual
 * loop has run, which exchange takes care of. The last two tests call the message builders and
 * normalize_path directly.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "bridge/bridge_messages.hpp"
#include "bridge/manual_loop_test_support.hpp"
#include "lib/task_pool.hpp"
#include "testing/testing.hpp"

namespace keldora::shell {

using bridge::event_message;
using bridge::Outbox;
using bridge::reply_message;
namespace {

using bridge::test_support::ManualLoop;
using bridge::test_support::RecordingPeer;

// Answers every request at once, inside the call, and records the ones whose arguments the tests
// check, so no real dialog or browser is involved.
class FakeUi final : public NativeUi {
 public:
  std::vector<std::string> opened;
  // Optional, so that a request without a start folder can be told from one that names a folder.
  std::optional<std::string> picker_start;
  int close_requests = 0;
  void open_url(const std::string& url, ReplyFn reply) override {
    opened.push_back(url);
    reply(Json(nullptr));
  }
  void pick_folder(const std::optional<std::string>& start, ReplyFn reply) override {
    picker_start = start;
    reply(Json("/chosen"));
  }
  void alert(const std::string&, ReplyFn reply) override { reply(Json(nullptr)); }
  void confirm(const std::string& message, ReplyFn reply) override {
    // The message text picks the answer: "yes" confirms, any other text declines.
    reply(Json(message == "yes"));
  }
  std::vector<Notification> notified;
  void notify(const Notification& notification, ReplyFn reply) override {
    notified.push_back(notification);
    reply(Json(nullptr));
  }
  void request_close() override { ++close_requests; }
};

// The bridge in front of a small real command table; each test sends page messages and reads
// what the page would receive.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher_.add("echo", CommandKind::kSync,
                    [](const Json& args) -> CommandResult { return args; });
    dispatcher_.add("fail", CommandKind::kSync,
                    [](const Json&) -> CommandResult { return std::unexpected("store error"); });
    // The one asynchronous command of the table. It doubles n, so 21 gives 42, and a missing n
    // counts as 0.
    dispatcher_.add("later", CommandKind::kAsync,
                    [](const Json& args) -> CommandResult { return args.value("n", 0) * 2; });
  }

  // Sends `text` and returns every message the page receives until `count` have arrived.
  Json exchange(std::string_view text, size_t count = 1, bool hooks = false) {
    // Built anew for each exchange so that the hooks can differ per call; both objects live until
    // the wait below is over.
    Facilities facilities({.ui = ui_, .events = sink_, .pool = pool_, .test_hooks = hooks});
    Bridge bridge(dispatcher_, facilities);
    bridge.receive(peer_, text);
    Json received = Json::array();
    const bool arrived = loop_.run_until([&] {
      loop_.run();
      // Starts from empty on each pass, because the transfers stay in the peer and would otherwise
      // be counted again.
      received = Json::array();
      for (const auto& t : peer_->transfers) {
        // A transfer is a JSON array that can hold several messages, so they are flattened before
        // counting.
        for (auto& m : Json::parse(t)) received.push_back(m);
      }
      return received.size() >= count;
    });
    // Not an ASSERT, since a fatal assertion cannot be used in a function that returns a value.
    EXPECT_TRUE(arrived) << text;
    // Lets the next exchange of the same test count only its own messages.
    peer_->transfers.clear();
    return received;
  }

  // The order of these members matters: dispatcher_ is built from pool_ and peer_ from loop_, so
  // each must come after what it uses and is destroyed before it.
  TaskPool pool_;
  Dispatcher dispatcher_{pool_};
  FakeUi ui_;
  keldora::testing::RecordingSink sink_;
  ManualLoop loop_;
  std::shared_ptr<RecordingPeer> peer_ =
      std::make_shared<RecordingPeer>(loop_.schedule(), Outbox::Limits{}, true);
};

TEST_F(BridgeTest, RepliesToCoreCommandsWithValuesOrErrorTexts) {
  struct Case {
    const char* message;
    const char* reply;
  } cases[] = {
      {R"({"kind":"invoke","id":1,"cmd":"echo","args":{"a":[1,"x"]}})",
       R"({"kind":"reply","id":1,"ok":true,"value":{"a":[1,"x"]}})"},
      // Absent and null arguments both arrive as an empty object.
      {R"({"kind":"invoke","id":2,"cmd":"echo"})",
       R"({"kind":"reply","id":2,"ok":true,"value":{}})"},
      {R"({"kind":"invoke","id":3,"cmd":"echo","args":null})",
       R"({"kind":"reply","id":3,"ok":true,"value":{}})"},
      {R"({"kind":"invoke","id":4,"cmd":"fail"})",
       R"({"kind":"reply","id":4,"ok":false,"error":"store error"})"},
      {R"({"kind":"invoke","id":5,"cmd":"later","args":{"n":21}})",
       R"({"kind":"reply","id":5,"ok":true,"value":42})"},
      {R"({"kind":"invoke","id":6,"cmd":"no_such_command"})",
       R"({"kind":"reply","id":6,"ok":false,"error":"command no_such_command not found","code":"unknown-command"})"},
      {R"({"kind":"invoke","id":7,"cmd":"shell:no_such_facility"})",
       R"({"kind":"reply","id":7,"ok":false,"error":"command shell:no_such_facility not found"})"},
      // Test hooks are off unless asked for.
      {R"({"kind":"invoke","id":8,"cmd":"shell:test_close"})",
       R"({"kind":"reply","id":8,"ok":false,"error":"command shell:test_close not found"})"},
      {R"({"kind":"invoke","id":9,"cmd":42})",
       R"({"kind":"reply","id":9,"ok":false,"error":"invalid bridge message: no command name"})"},
  };
  // Each row has its own id, so a reply left over from an earlier row would not compare equal.
  for (const auto& c : cases) {
    const Json received = exchange(c.message);
    // One request must give exactly one reply; fatal, because the next line indexes the array.
    ASSERT_EQ(received.size(), 1u) << c.message;
    EXPECT_EQ(received[0], Json::parse(c.reply)) << c.message;
  }
  // The refused shell:test_close row must not have reached the window either.
  EXPECT_EQ(ui_.close_requests, 0);
}

TEST_F(BridgeTest, MessagesWithoutAnIdAreIgnored) {
  Facilities facilities({.ui = ui_, .events = sink_, .pool = pool_});
  Bridge bridge(dispatcher_, facilities);
  // The last text does have an id, but its kind is not "invoke", and it gets no reply either.
  for (const char* text :
       {"not json", "[1,2]", R"({"kind":"invoke","cmd":"echo"})", R"({"kind":"hello","id":"x"})"}) {
    bridge.receive(peer_, text);
  }
  // Gives a wrongly queued reply the chance to be delivered before the check that nothing was.
  loop_.run();
  EXPECT_TRUE(peer_->transfers.empty());
}

TEST_F(BridgeTest, ShellFacilitiesAnswerAndCheckTheirArguments) {
  // The id can be 1 every time because exchange clears the transfers after each call.
  const auto reply_of = [&](const std::string& cmd, const Json& args) {
    const Json received =
        exchange(to_json_text(Json{{"kind", "invoke"}, {"id", 1}, {"cmd", cmd}, {"args", args}}));
    return received.at(0);
  };
  EXPECT_EQ(reply_of("shell:version", {})["value"], "0.1.0");
  EXPECT_EQ(reply_of("shell:home_dir", {})["value"], home_directory());
  // The "." is dropped, ".." takes "b" away and the trailing slash goes, which leaves "/a/c".
  EXPECT_EQ(reply_of("shell:normalize_path", {{"path", "/a/./b/../c/"}})["value"], "/a/c");
  EXPECT_EQ(reply_of("shell:confirm", {{"message", "yes"}})["value"], true);
  EXPECT_EQ(reply_of("shell:pick_folder", {{"defaultPath", "/srv"}})["value"], "/chosen");
  EXPECT_EQ(ui_.picker_start, "/srv");
  EXPECT_EQ(reply_of("shell:pick_folder", {})["value"], "/chosen");
  // The earlier "/srv" must be overwritten, which shows that the second call reached the picker
  // without a start folder.
  EXPECT_EQ(ui_.picker_start, std::nullopt);

  EXPECT_EQ(reply_of("shell:open_url", {{"url", "https://example.com/"}})["ok"], true);
  const Json refused = reply_of("shell:open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"],
            "only http, https, mailto and tel URLs can be opened: file:///etc/passwd");
  // Still only the first address: the refused one never got as far as the UI.
  EXPECT_EQ(ui_.opened, std::vector<std::string>{"https://example.com/"});

  const Json missing = reply_of("shell:open_url", Json::object());
  EXPECT_EQ(missing["error"],
            "invalid args `url` for command `shell:open_url`: missing required key url");

  EXPECT_EQ(reply_of("shell:notify", {{"title", "api stopped unexpectedly"},
                                      {"body", "Shop: exit code 1"},
                                      {"projectId", "shop"},
                                      {"serviceId", "api"}})["ok"],
            true);
  EXPECT_EQ(reply_of("shell:notify", {{"title", "t"}})["ok"], false);
  // A notification with nothing but a title is refused before the UI sees it, so only the complete
  // one is recorded. Fatal, because the lines below index the list.
  ASSERT_EQ(ui_.notified.size(), 1u);
  EXPECT_EQ(ui_.notified[0].title, "api stopped unexpectedly");
  EXPECT_EQ(ui_.notified[0].body, "Shop: exit code 1");
  EXPECT_EQ(ui_.notified[0].project_id, "shop");
  EXPECT_EQ(ui_.notified[0].service_id, "api");
}

TEST_F(BridgeTest, TestHooksEmitNumberedEventsThroughTheSink) {
  const Json received = exchange(
      R"({"kind":"invoke","id":1,"cmd":"shell:test_emit","args":{"name":"service-log","payload":{"line":"x"},"count":3}})",
      1, /*hooks=*/true);
  EXPECT_EQ(received[0]["ok"], true);
  // exchange waits for the reply only, while the events go to the sink, so they need a wait of
  // their own.
  ASSERT_TRUE(sink_.wait_for([](const auto& events) { return events.size() == 3; }));
  const auto events = sink_.events();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].name, "service-log");
    // The hook adds a counter from 0 to the given payload: a count of 3 yields seq 0, 1 and 2
    // beside "line".
    EXPECT_EQ(events[i].payload, Json({{"line", "x"}, {"seq", i}}));
  }
}

TEST(BridgeMessages, EventsSpliceThePayloadTextAndEscapeTheName) {
  // The payload is inserted as text without being parsed or quoted, so it must already be JSON;
  // the next case shows that empty text becomes null.
  EXPECT_EQ(event_message("service-log", R"({"line":"a"})"),
            R"({"kind":"event","name":"service-log","payload":{"line":"a"}})");
  EXPECT_EQ(event_message("we\"ird", ""), R"({"kind":"event","name":"we\"ird","payload":null})");
  EXPECT_EQ(reply_message(3, std::unexpected(std::string("bad \"x\""))),
            R"({"kind":"reply","id":3,"ok":false,"error":"bad \"x\""})");
}

TEST(NormalizePath, ExpandsHomeAndResolvesDotsLexically) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"~", "/home/u"},
      {"~/code/../src/", "/home/u/src"},
      {"/a/b/./../c", "/a/c"},
      {"/", "/"},
      {"relative/./x/..", "relative"},
      {"", "."},
      {"~other/x", "~other/x"},  // other users' homes are not looked up
  };
  // The home folder is passed in, so the results do not depend on the account running the test.
  // For "~/code/../src/" the tilde becomes "/home/u", ".." cancels "code" and the last slash is
  // dropped, giving "/home/u/src".
  for (const auto& c : cases) EXPECT_EQ(normalize_path(c.in, "/home/u"), c.out) << c.in;
}

}  // namespace
}  // namespace keldora::shell
