#include "pty/pty_manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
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

// Passes everything on to `inner`; while held, paced emits wait (as for a page that has fallen
// behind) until released or until their stop is requested.
class PacingSink final : public EventSink {
 public:
  explicit PacingSink(EventSink& inner) : inner_(inner) {}

  void emit(std::string_view name, std::string payload_json) override {
    inner_.emit(name, std::move(payload_json));
  }
  bool emit_paced(std::string_view name, std::string payload_json, std::stop_token stop) override {
    {
      std::unique_lock lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      const bool open = changed_.wait(lock, stop, [&] { return !held_; });
      --waiting_;
      if (!open) return false;
    }
    inner_.emit(name, std::move(payload_json));
    return true;
  }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until `count` emitters wait at once.
  bool wait_for_waiting(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, seconds(30), [&] { return waiting_ >= count; });
  }

 private:
  EventSink& inner_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool held_ = false;
  int waiting_ = 0;
};

// Real shells on real pseudo-terminals, driven through the command table as the page does.
class PtyTest : public ::testing::Test {
 protected:
  PtyTest() {
    // Before any thread of the fixture exists, so nothing reads the environment concurrently.
    ::setenv("SHELL", "bash", 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("TERM", "dumb", 1);
    manager_ = std::make_unique<PtyManager>(pacing_);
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
  PacingSink pacing_{sink_};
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

  // Each piece of output says where it starts among the bytes the session printed, and the
  // history says where it ends: a view that repaints from it skips the pieces it already holds.
  uint64_t next = 0;
  for (const auto& event : sink_.events()) {
    if (event.name != "pty-output" || event.payload["sessionId"] != id) continue;
    EXPECT_EQ(event.payload["offset"].get<uint64_t>(), next);
    next += event.payload["data"].get<std::string>().size();
  }
  const auto again = call("pty_get_buffer", {{"payload", {{"sessionId", id}}}});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_GE((*again)["end"].get<uint64_t>(), next);
  EXPECT_GT(next, 0u);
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
  // A descriptor opened without close-on-exec, as a library might.
  const int inherited =
      ::open((home_.path() / "inherited-marker").c_str(), O_RDONLY | O_CREAT, 0600);
  ASSERT_GE(inherited, 0);
  const std::string id = spawn({{"cols", 100}, {"rows", 30}});
  ::close(inherited);
  // The fixture's TERM is "dumb".
  expect_output_of(id, "echo \"term=$TERM\"", "term=xterm-256color");
  // No terminal master, eventfd or pidfd of the application reaches the shell.
  expect_output_of(id, "echo leaks: $(ls -l /proc/$$/fd | grep -c -e ptmx -e anon_inode)",
                   "leaks: 0");
  expect_output_of(id, "echo inherited: $(ls -l /proc/$$/fd | grep -c inherited-marker)",
                   "inherited: 0");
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
      {dir + "\u00A0", dir},     // and so is any Unicode white space, as a pasted no-break space
      {"\u3000" + dir, dir},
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

TEST_F(PtyTest, KeystrokesSentBackToBackArriveInOrder) {
  const std::string id = spawn();
  // Raw mode: every byte reaches `cat` as typed, none is edited or echoed.
  expect_output_of(id, "stty raw -echo; echo ready; cat > typed", "ready");
  constexpr int kKeys = 1000;
  std::string sent;
  std::atomic<int> failures = 0;
  for (int i = 0; i < kKeys; ++i) {
    sent += static_cast<char>('a' + (i * 7) % 26);
    // Without waiting for the reply, as the terminal view sends keystrokes.
    dispatcher_.call("pty_write", {{"payload", {{"sessionId", id}, {"data", sent.substr(i)}}}},
                     [&](CommandResult result) { failures += result.has_value() ? 0 : 1; });
  }
  const auto typed = home_.path() / "typed";
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (received.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream file(typed, std::ios::binary);
    received.assign(std::istreambuf_iterator<char>(file), {});
  }
  EXPECT_EQ(received, sent);
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(PtyTest, ASessionThatStopsReadingHoldsUpNothing) {
  const std::string stuck = spawn();
  const std::string other = spawn();
  // Without line editing the terminal holds typed input until it is read (in line mode it
  // would drop what does not fit in a line), so the input below fills it.
  expect_output_of(stuck, "stty -icanon; echo stuck; sleep 1000", "stuck");
  const auto write_to = [&](const std::string& id, std::string data) {
    std::promise<CommandResult> reply;
    auto result = reply.get_future();
    dispatcher_.call("pty_write", {{"payload", {{"sessionId", id}, {"data", std::move(data)}}}},
                     [&](CommandResult r) { reply.set_value(std::move(r)); });
    EXPECT_EQ(result.wait_for(seconds(30)), std::future_status::ready) << "the write waits";
    return result.get();
  };
  // The terminal takes a few kilobytes; the rest waits in the session's queue, up to the bound.
  const auto queued = write_to(stuck, std::string(PtyWriter::kMaxPending, 'z'));
  EXPECT_TRUE(queued.has_value()) << queued.error();
  const auto refused = write_to(stuck, std::string(PtyWriter::kMaxPending, 'z'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with(
      "Write error: the program in the terminal is not reading its input"))
      << refused.error();

  expect_output_of(other, "echo other", "other");
  ASSERT_TRUE(call("pty_close", {{"payload", {{"sessionId", stuck}}}}).has_value());
  // The busy shell never reads its end of input; the hang-up that follows the close ends it.
  EXPECT_TRUE(wait_for_exit(stuck));

  // Shutdown with a second stuck session and its queue full.
  const std::string again = spawn();
  expect_output_of(again, "stty -icanon; echo stuck; sleep 1000", "stuck");
  EXPECT_TRUE(write_to(again, std::string(PtyWriter::kMaxPending, 'z')).has_value());
  manager_.reset();
}

TEST_F(PtyTest, HeldBackOutputIsNotReadUntilReleasedAndThenArrivesWhole) {
  const std::string id = spawn();
  expect_output_of(id, "echo ready", "ready");
  const size_t before = plain(output(id)).size();
  pacing_.hold();
  write(id, "seq 1 30000; touch seq-done\n");
  ASSERT_TRUE(pacing_.wait_for_waiting(1));
  // The reader waits in the sink, so the terminal fills up and `seq` waits to write.
  std::this_thread::sleep_for(seconds(1));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "seq-done"));
  pacing_.release();
  ASSERT_TRUE(wait_for_line(id, "30000", before));
  const auto lines = lines_in(plain(output(id)), before);
  const auto first = std::find(lines.begin(), lines.end(), "1");
  ASSERT_GE(lines.end() - first, 30000);
  for (int i = 0; i < 30000; ++i) ASSERT_EQ(first[i], std::to_string(i + 1));
  EXPECT_NE(buffer(id).find("29999\r\n30000\r\n"), std::string::npos);
}

TEST_F(PtyTest, CloseAndShutdownReleaseReadersHeldBackBySink) {
  const std::string first = spawn();
  const std::string second = spawn();
  expect_output_of(first, "echo ready", "ready");
  expect_output_of(second, "echo ready", "ready");
  pacing_.hold();
  write(first, "seq 1 30000\n");
  write(second, "seq 1 30000\n");
  ASSERT_TRUE(pacing_.wait_for_waiting(2));
  ASSERT_TRUE(call("pty_close", {{"payload", {{"sessionId", first}}}}).has_value());
  EXPECT_TRUE(wait_for_exit(first));
  manager_.reset();
}

// The manager going away leaves no shell of its own behind, not even a zombie: one at its prompt,
// one running a program, and one that ignores the hang-up while it waits for a program that
// ignores it too.
TEST_F(PtyTest, DestroyingTheManagerReapsEveryShell) {
  const int children = keldora::testing::child_process_count();
  const std::string idle = spawn();
  const std::string busy = spawn();
  const std::string stubborn = spawn();
  expect_output_of(idle, "echo ready", "ready");
  expect_output_of(busy, "echo ready", "ready");
  expect_output_of(stubborn, "echo ready", "ready");
  write(busy, "sleep 1000\n");
  const auto pid_file = home_.path() / "stubborn.pid";
  write(stubborn,
        "trap '' HUP; sh -c 'echo $$ > \"" + pid_file.string() + "\"; exec sleep 1000'\n");
  for (int i = 0; i < 500 && !std::filesystem::exists(pid_file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  manager_.reset();
  EXPECT_EQ(keldora::testing::child_process_count(), children);
  // The program the stubborn shell ran is not ours to end (as with a closed terminal window).
  int left = 0;
  std::ifstream(pid_file) >> left;
  if (left > 0) ::kill(left, SIGKILL);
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
