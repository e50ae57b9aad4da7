#include "pty/pty_manager.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "lib/dispatcher.hpp"
#include "lib/task_pool.hpp"
#include "lib/utf8.hpp"
#include "pty/pty_commands.hpp"
#include "testing/testing.hpp"

namespace keldora::pty {
namespace {

using keldora::testing::RecordedEvent;
using std::chrono::seconds;

// Real shells on real pseudo-terminals, driven through the command table as the page does.
class PtyTest : public ::testing::Test {
 protected:
  PtyTest() {
    // Before any thread of the fixture exists, so nothing reads the environment concurrently.
    ::setenv("SHELL", "bash", 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("TERM", "dumb", 1);
    manager_ = std::make_unique<PtyManager>(sink_);
    register_pty_commands(dispatcher_, *manager_);
  }

  CommandResult call(std::string_view name, Json args) {
    return dispatcher_.call_blocking(name, std::move(args));
  }

  std::string spawn(Json payload = Json::object()) {
    const auto result = call("pty_spawn", {{"payload", std::move(payload)}});
    EXPECT_TRUE(result.has_value()) << result.error();
    return result ? (*result)["sessionId"].get<std::string>() : std::string();
  }

  void write(const std::string& id, const std::string& data) {
    const auto result = call("pty_write", {{"payload", {{"sessionId", id}, {"data", data}}}});
    ASSERT_TRUE(result.has_value()) << result.error();
  }

  static std::string output_in(const std::vector<RecordedEvent>& events, const std::string& id) {
    std::string out;
    for (const auto& event : events) {
      if (event.name == "pty-output" && event.payload["sessionId"] == id) {
        out += event.payload["data"].get<std::string>();
      }
    }
    return out;
  }
  // Without control sequences (bracketed paste, colours), which shells add around output.
  static std::string plain(const std::string& out) {
    std::string text;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
        i += 2;
        while (i < out.size() && !(out[i] >= 0x40 && out[i] <= 0x7e)) ++i;
        continue;
      }
      text += out[i];
    }
    return text;
  }
  std::string output(const std::string& id) const { return output_in(sink_.events(), id); }

  // The lines of the session's output after `after` bytes of it, without carriage returns.
  static std::vector<std::string> lines_in(const std::string& plain_output, size_t after) {
    std::vector<std::string> lines(1);
    for (size_t i = std::min(after, plain_output.size()); i < plain_output.size(); ++i) {
      if (plain_output[i] == '\n') {
        lines.emplace_back();
      } else if (plain_output[i] != '\r') {
        lines.back() += plain_output[i];
      }
    }
    return lines;
  }

  // Waits until a whole line of the session's output, after `after` bytes of it, is `line`.
  bool wait_for_line(const std::string& id, const std::string& line, size_t after = 0) {
    return sink_.wait_for(
        [&](const auto& events) {
          const auto lines = lines_in(plain(output_in(events, id)), after);
          // The last line may still be growing.
          return std::find(lines.begin(), lines.end() - 1, line) != lines.end() - 1;
        },
        seconds(30));
  }

  bool wait_for_exit(const std::string& id) {
    return sink_.wait_for(
        [&](const auto& events) {
          for (const auto& event : events) {
            if (event.name == "pty-exit" && event.payload["sessionId"] == id) return true;
          }
          return false;
        },
        seconds(30));
  }

  // Runs `command` at the shell's prompt and waits for the line `expected` in what follows.
  void expect_output_of(const std::string& id, const std::string& command,
                        const std::string& expected) {
    const size_t before = plain(output(id)).size();
    write(id, command + "\n");
    EXPECT_TRUE(wait_for_line(id, expected, before))
        << "no line \"" << expected << "\" after " << command
        << "; got: " << plain(output(id)).substr(before);
  }

  std::string buffer(const std::string& id) {
    const auto result = call("pty_get_buffer", {{"payload", {{"sessionId", id}}}});
    EXPECT_TRUE(result.has_value()) << result.error();
    return result ? (*result)["buffer"].get<std::string>() : std::string();
  }

  keldora::testing::RecordingSink sink_;
  keldora::testing::TempDir home_;
  std::unique_ptr<PtyManager> manager_;
  TaskPool pool_;
  Dispatcher dispatcher_{pool_};
};

TEST_F(PtyTest, EmptyPayloadStartsAnEightyByTwentyFourShellAtHome) {
  const std::string id = spawn();
  const auto listed = call("pty_list_sessions", Json::object());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["sessionId"], id);
  EXPECT_EQ((*listed)[0]["directory"], "");
  const auto now =
      std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  EXPECT_NEAR((*listed)[0]["createdAt"].get<double>(), static_cast<double>(now), 60);

  expect_output_of(id, "stty size; pwd", "24 80");
  EXPECT_TRUE(wait_for_line(id, home_.path().string()));
}

TEST_F(PtyTest, WrittenCommandsReachEventsAndHistory) {
  const std::string id = spawn();
  expect_output_of(id, "echo hi", "hi");
  const auto result = call("pty_get_buffer", {{"payload", {{"sessionId", id}}}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["sessionId"], id);
  const auto history = lines_in(plain((*result)["buffer"].get<std::string>()), 0);
  EXPECT_NE(std::find(history.begin(), history.end(), "hi"), history.end());
}

TEST_F(PtyTest, ResizeReachesTheShell) {
  const std::string id = spawn();
  const auto resized =
      call("pty_resize", {{"payload", {{"sessionId", id}, {"cols", 120}, {"rows", 40}}}});
  ASSERT_TRUE(resized.has_value()) << resized.error();
  EXPECT_TRUE(resized->is_null());
  expect_output_of(id, "stty size", "40 120");
}

TEST_F(PtyTest, ShellSeesXtermTermAndOnlyItsTerminal) {
  const std::string id = spawn({{"cols", 100}, {"rows", 30}});
  // The fixture's TERM is "dumb".
  expect_output_of(id, "echo \"term=$TERM\"", "term=xterm-256color");
  // No terminal master, eventfd or pidfd of the application reaches the shell.
  expect_output_of(id, "echo leaks: $(ls -l /proc/$$/fd | grep -c -e ptmx -e anon_inode)",
                   "leaks: 0");
  expect_output_of(id, "stty size", "30 100");
}

TEST_F(PtyTest, WorkingDirectoryIsTheTrimmedExistingDirectoryElseHome) {
  keldora::testing::TempDir project;
  const std::string dir = project.path().string();
  const std::string home = home_.path().string();
  struct Case {
    Json directory;
    std::string expected_cwd;
  };
  const std::vector<Case> cases = {
      {dir, dir},                // an existing directory
      {"  " + dir + "\t", dir},  // blanks around it are trimmed
      {"   ", home},             // only blanks
      {dir + "/missing", home},  // does not exist
      {nullptr, home},           // null
  };
  for (const auto& c : cases) {
    const std::string id = spawn({{"directory", c.directory}});
    expect_output_of(id, "pwd", c.expected_cwd);
    const auto listed = call("pty_list_sessions", Json::object());
    for (const auto& info : *listed) {
      if (info["sessionId"] == id) {
        EXPECT_EQ(info["directory"], c.directory.is_null() ? Json("") : c.directory);
      }
    }
  }
}

TEST_F(PtyTest, CloseEndsAShellWaitingAtItsPrompt) {
  const std::string id = spawn();
  expect_output_of(id, "echo ready", "ready");
  const auto closed = call("pty_close", {{"payload", {{"sessionId", id}}}});
  ASSERT_TRUE(closed.has_value()) << closed.error();
  EXPECT_TRUE(closed->is_null());
  ASSERT_TRUE(wait_for_exit(id));
  for (const auto& event : sink_.events_named("pty-exit")) {
    EXPECT_EQ(to_json_text(event.payload), "{\"sessionId\":\"" + id + "\",\"exitCode\":null}");
  }
  EXPECT_EQ(*call("pty_has_session", {{"payload", {{"sessionId", id}}}}), false);
  const auto again = call("pty_close", {{"payload", {{"sessionId", id}}}});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "Session " + id + " not found");
}

TEST_F(PtyTest, UnknownSessionsAreNotFound) {
  const std::string id = "3f1c2b8e-0000-4000-8000-000000000000";
  const Json payloads[] = {
      {{"sessionId", id}, {"data", "ls\n"}},
      {{"sessionId", id}, {"cols", 80}, {"rows", 24}},
      {{"sessionId", id}},
      {{"sessionId", id}},
  };
  const char* commands[] = {"pty_write", "pty_resize", "pty_close", "pty_get_buffer"};
  for (size_t i = 0; i < 4; ++i) {
    const auto result = call(commands[i], {{"payload", payloads[i]}});
    ASSERT_FALSE(result.has_value()) << commands[i];
    EXPECT_EQ(result.error(), "Session " + id + " not found") << commands[i];
  }
  EXPECT_EQ(*call("pty_has_session", {{"payload", {{"sessionId", id}}}}), false);
}

TEST_F(PtyTest, MalformedArgumentsAreRejectedBeforeTheManager) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"pty_spawn", Json::object(),
       "invalid args `payload` for command `pty_spawn`: missing required key payload"},
      {"pty_write",
       {{"payload", {{"sessionId", "x"}}}},
       "invalid args `payload` for command `pty_write`: missing field `data`"},
      {"pty_resize",
       {{"payload", {{"sessionId", "x"}, {"cols", 70000}, {"rows", 24}}}},
       "invalid args `payload` for command `pty_resize`: invalid value for `cols`: expected an "
       "integer from 0 to 65535"},
  };
  for (const auto& c : cases) {
    const auto result = call(c.command, c.args);
    ASSERT_FALSE(result.has_value()) << c.command;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_TRUE(manager_->list_sessions().empty());
}

TEST_F(PtyTest, EndedShellStaysInTheTableUntilClosed) {
  const std::string id = spawn();
  write(id, "exit\n");
  ASSERT_TRUE(wait_for_exit(id));
  const Json key = {{"payload", {{"sessionId", id}}}};
  EXPECT_EQ(*call("pty_has_session", key), true);
  EXPECT_EQ(call("pty_list_sessions", Json::object())->size(), 1u);
  const auto resized =
      call("pty_resize", {{"payload", {{"sessionId", id}, {"cols", 90}, {"rows", 20}}}});
  EXPECT_TRUE(resized.has_value()) << resized.error();
  const auto written = call("pty_write", {{"payload", {{"sessionId", id}, {"data", "x"}}}});
  // Input for a shell that has gone may be refused, but the session is still found.
  if (!written) {
    EXPECT_TRUE(written.error().starts_with("Write error: ")) << written.error();
  }
  EXPECT_FALSE(buffer(id).empty());
  ASSERT_TRUE(call("pty_close", key).has_value());
  EXPECT_EQ(*call("pty_has_session", key), false);
}

TEST_F(PtyTest, HistoryHoldsTheNewestHundredThousandBytes) {
  const std::string id = spawn();
  // 12,000 lines of one-, two-, three- and four-byte characters: 144,000 bytes on the terminal.
  write(id, "yes 'a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80' | head -n 12000; exit\n");
  ASSERT_TRUE(wait_for_exit(id));
  const std::string all = output(id);
  const std::string history = buffer(id);
  ASSERT_GT(all.size(), BufferStore::kLimit + 1);
  EXPECT_LE(history.size(), BufferStore::kLimit);
  EXPECT_GE(history.size(), BufferStore::kLimit - 3);
  EXPECT_TRUE(is_valid_utf8(history));
  EXPECT_TRUE(all.ends_with(history));
  EXPECT_EQ(all.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(PtyTest, CharacterSplitAcrossTwoWritesArrivesWhole) {
  const std::string id = spawn();
  const std::string grin = "\xF0\x9F\x98\x80";
  // The pause makes the halves two separate reads of the terminal.
  expect_output_of(id, "printf '<\\xf0\\x9f'; sleep 0.5; printf '\\x98\\x80>\\n'",
                   "<" + grin + ">");
  EXPECT_EQ(output(id).find("\xEF\xBF\xBD"), std::string::npos);
  EXPECT_NE(buffer(id).find("<" + grin + ">"), std::string::npos);
}

TEST_F(PtyTest, ClosingEndsAWriteStuckOnAShellThatDoesNotRead) {
  const std::string id = spawn();
  // Without line editing the terminal holds typed input until it is read (in line mode it
  // would drop what does not fit in a line), so the big write below fills it and waits.
  expect_output_of(id, "stty -icanon; echo stuck; sleep 60", "stuck");
  std::promise<CommandResult> stuck;
  auto stuck_result = stuck.get_future();
  dispatcher_.call("pty_write",
                   {{"payload", {{"sessionId", id}, {"data", std::string(1 << 20, 'z')}}}},
                   [&](CommandResult result) { stuck.set_value(std::move(result)); });
  EXPECT_EQ(stuck_result.wait_for(seconds(1)), std::future_status::timeout);
  // Other commands go on while the write waits.
  EXPECT_EQ(call("pty_list_sessions", Json::object())->size(), 1u);
  ASSERT_TRUE(call("pty_close", {{"payload", {{"sessionId", id}}}}).has_value());
  ASSERT_EQ(stuck_result.wait_for(seconds(30)), std::future_status::ready);
  const auto result = stuck_result.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Write error: the session was closed");
  // The busy shell never reads its end of input; the hang-up that follows the close ends it.
  EXPECT_TRUE(wait_for_exit(id));
}

TEST_F(PtyTest, FailedSpawnLeavesNoTrace) {
  ::setenv("SHELL", "/nonexistent/shell", 1);
  const int descriptors = keldora::testing::open_descriptor_count();
  const int children = keldora::testing::child_process_count();
  const auto result = call("pty_spawn", {{"payload", Json::object()}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Failed to spawn shell: No such file or directory");
  EXPECT_TRUE(manager_->list_sessions().empty());
  EXPECT_TRUE(sink_.events().empty());
  EXPECT_EQ(keldora::testing::open_descriptor_count(), descriptors);
  EXPECT_EQ(keldora::testing::child_process_count(), children);
}

TEST_F(PtyTest, HundredSpawnsAndClosesLeakNothing) {
  const int descriptors = keldora::testing::open_descriptor_count();
  const int children = keldora::testing::child_process_count();
  constexpr int kCycles = 100;
  for (int i = 0; i < kCycles; ++i) {
    const std::string id = spawn();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(call("pty_close", {{"payload", {{"sessionId", id}}}}).has_value());
  }
  EXPECT_TRUE(sink_.wait_for(
      [&](const auto& events) {
        int exits = 0;
        for (const auto& event : events) exits += event.name == "pty-exit";
        return exits == kCycles;
      },
      seconds(60)));
  // Readers reap their shell and release their descriptors just after the exit event.
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (std::chrono::steady_clock::now() < deadline &&
         (keldora::testing::open_descriptor_count() != descriptors ||
          keldora::testing::child_process_count() != children)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(keldora::testing::open_descriptor_count(), descriptors);
  EXPECT_EQ(keldora::testing::child_process_count(), children);
}

}  // namespace
}  // namespace keldora::pty
