/*
 * Tests launching, waiting for and killing service commands with real processes, and the stop flag
 * and the stream reader with threads and pipes. A global environment fixes the shell and home
 * directory before the first test runs. The process tests start a child through spawn_or_fail,
 * take its identity or pipes while it is unreaped, and then wait for it, because wait() clears the
 * pid that process_info_of needs. Tests with a long-running child kill and reap it themselves, as
 * a dropped Child leaves its process running. Where a second thread is used, it is joined before
 * the objects it refers to go away.
 */
#include "runner/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/errno_text.hpp"
#include "lib/log.hpp"
#include "runner/kill.hpp"
#include "runner/stop_flag.hpp"
#include "runner/stream_reader.hpp"
#include "runner/test_support.hpp"
#include "testing/testing.hpp"

namespace keldora::runner {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every test of this executable runs its commands in bash with an empty home, so that the
// machine's shell configuration cannot add output or time.
class LoginShellEnvironment : public ::testing::Environment {
 public:
  // The directory is made first because HOME is set to its path.
  void SetUp() override {
    log::init_from_environment();  // silent unless KELDORA_LOG asks for lines
    home_ = std::make_unique<keldora::testing::TempDir>();
    shell_ = std::make_unique<testing::ScopedEnv>("SHELL", "/bin/bash");
    home_env_ = std::make_unique<testing::ScopedEnv>("HOME", home_->path().string());
  }
  // Undoes SetUp in reverse, so that the HOME override is dropped before the directory it names.
  void TearDown() override {
    home_env_.reset();
    shell_.reset();
    home_.reset();
  }

 private:
  std::unique_ptr<keldora::testing::TempDir> home_;
  std::unique_ptr<testing::ScopedEnv> shell_;
  std::unique_ptr<testing::ScopedEnv> home_env_;
};

// The initializer runs before main, which registers the environment in time for RUN_ALL_TESTS.
// GoogleTest takes ownership of the object and deletes it.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LoginShellEnvironment);

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Child spawn_or_fail(std::string_view command, const std::optional<std::string>& dir = {}) {
  auto child = spawn_command(command, dir);
  if (!child) {
    ADD_FAILURE() << "spawn failed: " << errno_text(child.error());
    // There is no Child to return after a failed spawn, so the whole executable stops here instead
    // of only this test.
    std::abort();
  }
  return std::move(*child);
}

// The command prints four lines: its standard input, its pid, its process group and its directory.
// Field 5 of the stat file is the group, and cutting at blanks works because the name "(sh)" holds
// none.
TEST(SpawnCommand, ChildLeadsItsGroupReadsDevNullAndIsTheCommand) {
  const keldora::testing::TempDir dir;
  // `exec` makes the shell's pid the command's: $$ of this sh is the child's pid.
  Child child =
      spawn_or_fail("sh -c 'readlink /proc/self/fd/0; echo $$; cut -d\" \" -f5 /proc/$$/stat; pwd'",
                    dir.path().string());
  // Taken before wait(), which clears the pid; the last check of this test relies on that.
  const auto info = process_info_of(child);
  ASSERT_TRUE(info);
  const auto lines = split_lines(testing::read_all(child.take_stdout().get()));
  ASSERT_TRUE(child.wait());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "/dev/null");
  EXPECT_EQ(lines[1], std::to_string(info->pid));
  EXPECT_EQ(lines[2], std::to_string(info->pid));  // group id == own pid
  ASSERT_TRUE(info->pgid);
  EXPECT_EQ(*info->pgid, static_cast<int32_t>(info->pid));
  EXPECT_EQ(lines[3], dir.path().string());
  EXPECT_FALSE(process_info_of(child)) << "a reaped child has no identity";
}

TEST(SpawnCommand, PipesAreCloseOnExecAndEnvironmentIsInherited) {
  // Must be set before the spawn, since the child gets its environment at that moment.
  const testing::ScopedEnv marker("KELDORA_TEST_MARKER", "inherited value");
  Child child = spawn_or_fail("sh -c 'printf %s \"$KELDORA_TEST_MARKER\"; echo err >&2'");
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();
  EXPECT_FALSE(child.take_stdout().valid()) << "a stream can be taken once";
  EXPECT_EQ(::fcntl(out.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(err.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(testing::read_all(out.get()), "inherited value");
  EXPECT_EQ(testing::read_all(err.get()), "err\n");
  const auto status = child.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// The exit code 7 has to come through the login shell unchanged. A death by signal fills `signal`
// and leaves `code` empty, so the two endings can be told apart.
TEST(SpawnCommand, ReportsExitCodesAndSignals) {
  Child exits = spawn_or_fail("sh -c 'exit 7'");
  const auto code = exits.wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(code->code, 7);
  EXPECT_FALSE(code->success());

  Child killed = spawn_or_fail("sleep 30");
  killed.kill();
  const auto signal = killed.wait();
  ASSERT_TRUE(signal);
  EXPECT_EQ(signal->signal, SIGKILL);
  EXPECT_FALSE(signal->code);
  killed.kill();  // after reaping: a no-op, never a stray signal
}

// Both failures come back from spawn_command itself as an errno value, with no child to wait for.
// A path that does not exist gives ENOENT and a regular file gives ENOTDIR.
TEST(SpawnCommand, DirectoryErrorsAreTheSystemErrors) {
  const keldora::testing::TempDir dir;
  const auto missing = spawn_command("true", (dir.path() / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  keldora::testing::run_or_fail("touch " + (dir.path() / "file").string());
  const auto file = spawn_command("true", (dir.path() / "file").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), ENOTDIR);
}

TEST(WaitExitOrChange, EndsOnExitOnAChangeAndWhenTheSenderGoes) {
  {
    StopSender sender;
    Child child = spawn_or_fail("true");
    EXPECT_EQ(child.wait_exit_or_change(sender.receiver()), WaitEnd::kExited);
    // wait_exit_or_change leaves the exited child unreaped, so wait() must still be able to
    // collect its status.
    ASSERT_TRUE(child.wait());
  }
  {
    // A change made before the wait began counts at once.
    StopSender sender;
    // The receiver is taken before the send, so the change is one it has not seen.
    const StopReceiver receiver = sender.receiver();
    sender.send(true);
    Child child = spawn_or_fail("sleep 30");
    EXPECT_EQ(child.wait_exit_or_change(receiver), WaitEnd::kFlagChanged);
    // Without the kill, dropping the Child would leave `sleep 30` running with a detached thread
    // waiting for it.
    child.kill();
    ASSERT_TRUE(child.wait());
  }
  {
    // Held by pointer so that the other thread can destroy the sender while the wait is under way.
    auto sender = std::make_unique<StopSender>();
    const StopReceiver receiver = sender->receiver();
    Child child = spawn_or_fail("sleep 30");
    std::thread drop([&] {
      // The delay makes it likely that the wait already sleeps in poll, so the wake-up is
      // exercised and not just the check before it.
      std::this_thread::sleep_for(100ms);
      sender.reset();
    });
    EXPECT_EQ(child.wait_exit_or_change(receiver), WaitEnd::kSenderGone);
    drop.join();
    child.kill();
    ASSERT_TRUE(child.wait());
  }
  {
    StopSender sender;
    const StopReceiver receiver = sender.receiver();
    Child child = spawn_or_fail("sleep 30");
    std::thread stop([&] {
      std::this_thread::sleep_for(100ms);
      sender.send(true);
    });
    EXPECT_EQ(child.wait_exit_or_change(receiver), WaitEnd::kFlagChanged);
    stop.join();
    child.kill();
    ASSERT_TRUE(child.wait());
  }
}

// A copied receiver keeps its own record of what it has seen. `copy` takes over the unseen change
// from `early` and consumes it, yet `early` still reports that change at the end. Once `copy` has
// nothing new, changed() blocks until the sender goes and then returns false.
TEST(StopFlag, WatcherSeesEarlierChangesAndClosing) {
  auto sender = std::make_unique<StopSender>();
  StopReceiver early = sender->receiver();
  sender->send(true);
  StopReceiver copy = early;
  EXPECT_TRUE(copy.changed());
  EXPECT_TRUE(copy.borrow());
  EXPECT_FALSE(copy.has_changed());
  std::thread drop([&] {
    std::this_thread::sleep_for(50ms);
    sender.reset();
  });
  EXPECT_FALSE(copy.changed()) << "nothing new and the sender gone";
  drop.join();
  EXPECT_TRUE(early.changed()) << "an unseen change is reported even after closing";
}

// Feeds `input` through a pipe (from a writer thread, so that it may exceed the pipe buffer)
// and returns the lines the reader delivered.
std::vector<std::string> read_lines(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  // The descriptor is passed by value and closed by this thread at the end; that close gives the
  // reader its end of file. A write may take only part of the input, so the loop goes on from
  // `done`.
  std::thread writer([fd = fds[1], &input] {
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  std::vector<std::string> lines;
  stream_reader(std::move(read_end), [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  writer.join();
  return lines;
}

struct ReaderCase {
  const char* why;
  std::string input;
  std::vector<std::string> lines;
};

TEST(StreamReader, SplitsLinesAsTheTerminalWould) {
  const std::string piece(kMaxLineBytes, 'x');
  // Three-byte characters that straddle the cap: the cut falls before the one it would split.
  std::string arrows;
  while (arrows.size() < kMaxLineBytes + 2) arrows += "\xE2\x86\x92";
  // The largest multiple of 3 within the cap, as each arrow has three bytes. With a cap of 100,
  // `arrows` would grow to 102 bytes, the first piece would be 99 and the rest 3.
  const std::string first_arrows = arrows.substr(0, kMaxLineBytes - kMaxLineBytes % 3);
  const ReaderCase cases[] = {
      {"empty stream", "", {}},
      {"CR LF ends a line; trailing bytes are a last line", "a\r\nb", {"a", "b"}},
      {"a CR inside a line stays", "50%\r100%\n", {"50%\r100%"}},
      {"only one CR is removed", "a\r\r\n", {"a\r"}},
      {"a CR at end of file without LF stays", "tail\r", {"tail\r"}},
      {"empty lines are lines", "\n\nx\n", {"", "", "x"}},
      {"invalid UTF-8 becomes U+FFFD and reading goes on",
       "caf\xe9\nnext\n",
       {"caf\xEF\xBF\xBD", "next"}},
      {"valid multi-byte text passes unchanged",
       "gr\xC3\xBC\xC3\x9F \xE2\x86\x92\n",
       {"gr\xC3\xBC\xC3\x9F \xE2\x86\x92"}},
      {"a 1 MB line without a newline arrives in pieces of the cap", std::string(1'000'000, 'x'),
       [&] {
         // Full pieces first, then the remainder: a cap of 300,000 would give three pieces and one
         // of 100,000. This needs a cap that does not divide 1,000,000, or an empty last piece
         // would be expected.
         std::vector<std::string> pieces(1'000'000 / kMaxLineBytes, piece);
         pieces.emplace_back(1'000'000 % kMaxLineBytes, 'x');
         return pieces;
       }()},
      {"a capped line with its newline: the rest is the last piece",
       piece + "yz\nend",
       {piece, "yz", "end"}},
      {"exactly the cap is one line", piece + "\n", {piece}},
      {"pieces are cut between characters",
       arrows + "\n",
       {first_arrows, arrows.substr(first_arrows.size())}},
  };
  // EXPECT lets the remaining cases run after a failure, and `why` tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(read_lines(c.input), c.lines) << c.why;
}

// Feeds `input` through a pipe large enough to hold all of it before the reader starts, so every
// read takes exactly 64 KiB (the reader's read size) and the test knows where reads end.
std::vector<std::string> read_lines_in_full_reads(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  {
    // The inner scope closes the write end before the reader starts; while it stayed open, the
    // reader would never see the end of the stream.
    UniqueFd write_end(fds[1]);
    // The kernel may round the size up and returns what it set, hence "at least". The input must
    // fit, because nothing reads yet and a write to a full pipe would block for good.
    EXPECT_GE(::fcntl(write_end.get(), F_SETPIPE_SZ, static_cast<int>(input.size())),
              static_cast<int>(input.size()));
    EXPECT_EQ(::write(write_end.get(), input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
  }
  std::vector<std::string> lines;
  stream_reader(std::move(read_end), [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

TEST(StreamReader, TheCarriageReturnOfACutLineIsNoLineOfItsOwn) {
  // Two reads without a line feed: the line goes out in pieces before its end arrives. A
  // character straddles the first read's end, so the first piece stops one byte early and the
  // second, a full piece, stops just before the "\r" that the third read's "\n" completes.
  std::string line(kMaxLineBytes - 1, 'x');
  line += "\xC3\xA9";
  // With a cap of 100 this makes 99 + 2 + 98 = 199 bytes. The first piece is the 99 x's, and the
  // second is the two-byte character with 98 y's, exactly 100. The "\r" is then byte 200, the last
  // of the second read, and "\n" opens the third.
  line += std::string(kMaxLineBytes - 2, 'y');
  ASSERT_EQ(line.size(), 2 * kMaxLineBytes - 1);
  const std::vector<std::string> expected = {line.substr(0, kMaxLineBytes - 1),
                                             line.substr(kMaxLineBytes - 1), "end"};
  const std::vector<std::string> lines = read_lines_in_full_reads(line + "\r\nend\n");
  // If the "\r" came out as a line of its own, there would be four lines, and the message shows
  // the start of the surplus. The comparison below uses EXPECT_TRUE, so a mismatch does not print
  // lines as long as the cap.
  ASSERT_EQ(lines.size(), expected.size()) << (lines.size() > 2 ? "second line: " + lines[2] : "");
  EXPECT_TRUE(lines == expected);
}

TEST(StreamReader, StopsWhenCancelled) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);  // held open: without cancelling, the reader would never end
  UniqueFd cancel(::eventfd(0, EFD_CLOEXEC));
  ASSERT_EQ(::write(write_end.get(), "one\n", 4), 4);
  std::vector<std::string> lines;
  std::thread reader([&] {
    stream_reader(
        std::move(read_end),
        [&](std::string_view l) {
          lines.emplace_back(l);
          return true;
        },
        cancel.get());
  });
  // Gives the reader time to deliver "one" before it is cancelled, as the test expects that line.
  std::this_thread::sleep_for(100ms);
  const uint64_t one = 1;
  // An eventfd takes writes of exactly 8 bytes, and a value above 0 makes it readable, which is
  // what the reader is to notice.
  ASSERT_EQ(::write(cancel.get(), &one, sizeof one), 8);
  reader.join();
  // `lines` is read only after the join, so the two threads never use it at once.
  EXPECT_EQ(lines, std::vector<std::string>{"one"});
}

// A command that ignores SIGINT and SIGTERM and has two grandchildren in its group.
constexpr std::string_view kStubbornGroup =
    "bash -c 'trap \"\" INT TERM; sleep 300 & sleep 300 & echo ready; wait'";

TEST(KillProcessSync, KillsAStubbornGroupWithItsGrandchildren) {
  Child child = spawn_or_fail(kStubbornGroup);
  const auto info = process_info_of(child);
  ASSERT_TRUE(info && info->pgid);
  UniqueFd out = child.take_stdout();
  char ready[6] = {};
  // Waits for "ready" and its newline, 6 bytes. A signal sent earlier could arrive before the trap
  // and end the command at once, and the timing check below would fail.
  ASSERT_EQ(::read(out.get(), ready, 6), 6);
  // Reap as the chain would, so the leader does not linger as a zombie.
  std::thread reaper([&] { (void)child.wait(); });
  const auto began = Clock::now();
  const auto result = kill_process_sync(*info);
  const auto took = Clock::now() - began;
  reaper.join();
  EXPECT_TRUE(result);
  EXPECT_GE(took, 1200ms) << "interrupt and terminate were ignored, so it took the full sequence";
  EXPECT_LT(took, 10s);
  // The grandchildren are not ours to reap, so the group may linger for a moment after the kill
  // returns.
  EXPECT_TRUE(testing::wait_until_group_gone(*info->pgid, 5s));
}

TEST(KillProcessSync, GoneGroupIsSuccess) {
  Child child = spawn_or_fail("true");
  // Identity is taken while the child is unreaped; the kill is then given a pid and group that no
  // longer exist.
  const auto info = process_info_of(child);
  ASSERT_TRUE(info);
  ASSERT_TRUE(child.wait());
  EXPECT_TRUE(kill_process_sync(*info));
}

TEST(KillProcessSync, SingleProcessWhenThereIsNoUsableGroup) {
  Child child =
      spawn_or_fail("bash -c 'trap \"\" INT TERM; echo ready; while :; do sleep 1; done'");
  auto info = process_info_of(child);
  ASSERT_TRUE(info);
  // Dropping the group forces the path that signals the pid alone. A `sleep 1` of the loop may
  // outlive the shell, but by no more than a second.
  info->pgid.reset();
  UniqueFd out = child.take_stdout();
  char ready[6] = {};
  ASSERT_EQ(::read(out.get(), ready, 6), 6);
  std::thread reaper([&] { (void)child.wait(); });
  EXPECT_TRUE(kill_process_sync(*info));
  reaper.join();
  // Checked after the join, because an unreaped zombie would still hold the pid.
  EXPECT_FALSE(keldora::testing::process_alive(static_cast<int>(info->pid)));
}

TEST(KillProcessSync, NeverSignalsGroupOne) {
  // Signalling -1 would reach every process of the user (all of them, as root).
  EXPECT_FALSE(has_usable_group({.pid = 100, .pgid = 1}));
  EXPECT_FALSE(has_usable_group({.pid = 100, .pgid = 0}));
  EXPECT_FALSE(has_usable_group({.pid = 100, .pgid = std::nullopt}));
  EXPECT_TRUE(has_usable_group({.pid = 100, .pgid = 2}));
}

}  // namespace
}  // namespace keldora::runner
