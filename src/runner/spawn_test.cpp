#include "runner/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/errno_text.hpp"
#include "runner/captured_run.hpp"
#include "runner/text.hpp"
#include "testing/testing.hpp"

namespace keldora::runner {
namespace {

// Puts `path` on this process's standard input for one scope.
class ScopedStdin {
 public:
  explicit ScopedStdin(const std::string& path)
      : saved_(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(file.valid() && saved_.valid());
    ::dup2(file.get(), STDIN_FILENO);
  }
  ~ScopedStdin() { ::dup2(saved_.get(), STDIN_FILENO); }
  ScopedStdin(const ScopedStdin&) = delete;
  ScopedStdin& operator=(const ScopedStdin&) = delete;

 private:
  UniqueFd saved_;
};

// The child's two outputs and its status; spawn alone, since a captured run always makes a group.
struct Finished {
  std::string out;
  std::string err;
  std::expected<ExitStatus, int> status;
};

std::expected<Finished, int> run_to_end(SpawnOptions options) {
  auto spawned = spawn_process(std::move(options));
  if (!spawned) return std::unexpected(spawned.error());
  Finished done;
  char buffer[4096];
  // Small outputs only: each fits in its pipe, so reading one after the other cannot stall.
  for (auto [fd, sink] :
       {std::pair{spawned->out.get(), &done.out}, {spawned->err.get(), &done.err}}) {
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      sink->append(buffer, static_cast<size_t>(n));
    }
  }
  done.status = reap(spawned->pid);
  return done;
}

std::vector<std::string> lines_of(const std::string& text) {
  const auto views = output_lines(text);
  return {views.begin(), views.end()};
}

TEST(SpawnProcess, OptionsDecideStdinGroupAndDirectory) {
  const keldora::testing::TempDir dir;
  keldora::testing::run_or_fail("printf 'from parent' > " + (dir.path() / "input").string());
  const ScopedStdin input((dir.path() / "input").string());
  const std::string own_directory = std::filesystem::current_path().string();
  const std::string own_group = std::to_string(::getpgrp());
  struct Case {
    const char* why;
    std::optional<std::string> directory;
    ChildStdin stdin_source;
    bool new_process_group;
    std::string expected_input;
  };
  const Case cases[] = {
      {"null input, our group, given directory", dir.path().string(), ChildStdin::kNull, false, ""},
      {"our input, own group, our directory", std::nullopt, ChildStdin::kInherited, true,
       "from parent"},
  };
  for (const auto& c : cases) {
    // Found through PATH; prints its input, its pid, its group and its directory.
    const auto run = run_to_end({.program = "sh",
                                 .args = {"-c",
                                          "cat; echo; echo $$; cut -d' ' -f5 /proc/$$/stat; "
                                          "pwd; echo err >&2"},
                                 .directory = c.directory,
                                 .stdin_source = c.stdin_source,
                                 .new_process_group = c.new_process_group});
    ASSERT_TRUE(run) << c.why << ": " << errno_text(run.error());
    ASSERT_TRUE(run->status && run->status->success()) << c.why;
    const auto lines = lines_of(run->out);
    ASSERT_EQ(lines.size(), 4u) << c.why << ": " << run->out;
    EXPECT_EQ(lines[0], c.expected_input) << c.why;
    EXPECT_EQ(lines[2], c.new_process_group ? lines[1] : own_group) << c.why;
    EXPECT_EQ(lines[3], c.directory.value_or(own_directory)) << c.why;
    EXPECT_EQ(run->err, "err\n") << c.why;
  }
}

TEST(SpawnProcess, ChildStartsWithNoBlockedOrIgnoredSignals) {
  sigset_t blocked, saved_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask), 0);
  const auto saved_int = ::signal(SIGINT, SIG_IGN);
  const auto saved_pipe = ::signal(SIGPIPE, SIG_IGN);

  const auto run =
      run_captured({.program = "grep", .args = {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}});

  ::signal(SIGPIPE, saved_pipe);
  ::signal(SIGINT, saved_int);
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ASSERT_TRUE(run) << errno_text(run.error());
  const auto lines = lines_of(run->out);
  ASSERT_EQ(lines.size(), 2u) << run->out;
  EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
  // Bit n-1 stands for signal n. glibc's posix_spawn leaves its own two internal signals (32, 33)
  // ignored; every standard signal must be at its default.
  EXPECT_EQ(std::stoull(lines[1].substr(lines[1].find('\t') + 1), nullptr, 16) & 0x7FFFFFFFu, 0u)
      << lines[1];
}

// A descriptor opened without close-on-exec (as a library might) stays ours: the child has only
// its three standard streams. The environment overrides replace a same-named variable.
TEST(SpawnProcess, ChildGetsOnlyItsStreamsAndTheOverriddenEnvironment) {
  const UniqueFd leaky(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC, on purpose
  ASSERT_TRUE(leaky.valid());
  ::setenv("KELDORA_SPAWN_TEST", "ours", 1);
  const auto run = run_captured(
      {.program = "sh",
       .args = {"-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '; echo \"$KELDORA_SPAWN_TEST\""},
       .environment_overrides = {"KELDORA_SPAWN_TEST=child's"}});
  ::unsetenv("KELDORA_SPAWN_TEST");
  ASSERT_TRUE(run) << errno_text(run.error());
  // 3 is the directory `ls` itself opened to list them.
  EXPECT_EQ(run->out, "0 1 2 3 child's\n");
}

TEST(SpawnProcess, FailuresAreSystemErrorsAndLeaveNothingBehind) {
  const keldora::testing::TempDir dir;
  keldora::testing::run_or_fail("touch " + (dir.path() / "file").string());
  const int descriptors = keldora::testing::open_descriptor_count();
  const int children = keldora::testing::child_process_count();
  struct Case {
    const char* why;
    SpawnOptions options;
    int error;
  };
  const Case cases[] = {
      {"missing program", {.program = "keldora-no-such-program"}, ENOENT},
      {"missing directory",
       {.program = "true", .directory = (dir.path() / "missing").string()},
       ENOENT},
      {"a file as directory",
       {.program = "true", .directory = (dir.path() / "file").string()},
       ENOTDIR},
  };
  for (const auto& c : cases) {
    const auto spawned = spawn_process(c.options);
    ASSERT_FALSE(spawned) << c.why;
    EXPECT_EQ(spawned.error(), c.error) << c.why;
  }
  EXPECT_EQ(keldora::testing::open_descriptor_count(), descriptors);
  EXPECT_EQ(keldora::testing::child_process_count(), children);
}

}  // namespace
}  // namespace keldora::runner
