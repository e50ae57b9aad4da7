#pragma once
// Running a command for a benchmark: its wall time and the CPU of its own process (read from /proc
// while it is a zombie, so its children are not counted), alone, into a file or into `wc -l`.
// Any failure ends the benchmark: a figure from a broken run would be worse than none.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace keldora::bench {

using Clock = std::chrono::steady_clock;

struct Outcome {
  double wall = 0;
  double own_cpu = -1;  // of the first process, without its children; -1 when not read
};

// CPU seconds of a finished but not yet reaped process, its children excluded.
inline double zombie_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // fields 3..13
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Standard error goes to /dev/null: keldora up's own notes ("starting ...") are not part of the
// output measured.
inline pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the first process (reading its CPU before reaping it) and then the second, if any.
inline Outcome finish(pid_t first, pid_t second, Clock::time_point began) {
  Outcome outcome;
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT);
  outcome.own_cpu = zombie_cpu(first);
  int status = 0;
  ::waitpid(first, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%d ended with status %d\n", first, status);
    std::exit(1);
  }
  if (second > 0) ::waitpid(second, &status, 0);
  outcome.wall = std::chrono::duration<double>(Clock::now() - began).count();
  return outcome;
}

inline Outcome into_file(const std::vector<std::string>& argv, const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const auto began = Clock::now();
  const pid_t pid = spawn(argv, -1, fd);
  ::close(fd);
  return finish(pid, -1, began);
}

// `wc -l`'s count lands in the file `count` (see read_count).
inline Outcome into_wc(const std::vector<std::string>& argv, const std::filesystem::path& count) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::exit(1);
  const int out = ::open(count.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const auto began = Clock::now();
  const pid_t wc = spawn({"/usr/bin/wc", "-l"}, pipe_fds[0], out);
  const pid_t pid = spawn(argv, -1, pipe_fds[1]);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(out);
  return finish(pid, wc, began);
}

inline long read_count(const std::filesystem::path& file) {
  std::ifstream in(file);
  long n = -1;
  in >> n;
  return n;
}

}  // namespace keldora::bench
