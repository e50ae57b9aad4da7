#pragma once
// Shared by the git tests (header only, so it stays out of the library): one environment per test
// process and small builders of real repositories.
//
// The environment is process-wide (SHELL, HOME and the git identity are environment variables),
// so it is set once, before the first git run, and never changed: SHELL=/bin/bash, HOME a fresh
// directory whose .bashrc exports a marker and puts a git wrapper first on PATH. The wrapper logs
// every git command line the login shell runs and then execs the real git, so tests can see
// exactly which git commands an operation ran. While the gate is closed, every git run waits
// after logging, so a test can hold an operation in the middle of its first git run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "git/repository_commands.hpp"
#include "git/shell_escape.hpp"
#include "lib/dispatcher.hpp"
#include "lib/task_pool.hpp"
#include "testing/testing.hpp"

namespace keldora::git::test {

// What the test .bashrc exports as GIT_EDITOR: `git var GIT_EDITOR` shows it was sourced.
inline constexpr const char* kRcMarker = "keldora-rc-sourced";

class GitTestEnvironment {
 public:
  static const GitTestEnvironment& get() {
    static const GitTestEnvironment environment;
    return environment;
  }

  // Every git command line run through the login shell since the last clear, in order.
  [[nodiscard]] std::vector<std::string> git_runs() const {
    std::ifstream log(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }
  void clear_git_runs() const { std::ofstream(log_, std::ios::trunc); }

  void close_gate() const { std::ofstream gate(gate_); }
  void open_gate() const { std::filesystem::remove(gate_); }

  [[nodiscard]] const std::filesystem::path& home() const { return home_->path(); }

 private:
  GitTestEnvironment() : home_(std::make_unique<testing::TempDir>()) {
    const auto bin = home() / "bin";
    std::filesystem::create_directory(bin);
    log_ = home() / "git-runs.log";
    gate_ = home() / "git-gate";
    {
      std::ofstream wrapper(bin / "git");
      wrapper << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << shell_escape(log_.string())
              << "\nwhile [ -e " << shell_escape(gate_.string()) << " ]; do sleep 0.01; done\nexec "
              << shell_escape(real_git()) << " \"$@\"\n";
    }
    std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
    {
      // A configuration file that moves away from the starting directory, to show that git still
      // runs where it was asked to, and prints a banner on both outputs, as some do, to show that
      // it never reaches git's answers.
      std::ofstream rc(home() / ".bashrc");
      rc << "echo 'Welcome back!'\necho 'rc warning' >&2\nexport GIT_EDITOR=" << kRcMarker
         << "\nexport PATH=" << shell_escape(bin.string()) << ":\"$PATH\"\ncd /\n";
    }
    ::setenv("SHELL", "/bin/bash", 1);
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Keldora Test", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "test@keldora.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Keldora Test", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "test@keldora.invalid", 1);
    clear_git_runs();
  }

  static std::string real_git() {
    const char* path = ::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
      const size_t end = std::min(dirs.find(':', start), dirs.size());
      const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / "git";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      start = end + 1;
    }
    return "/usr/bin/git";
  }

  std::unique_ptr<testing::TempDir> home_;
  std::filesystem::path log_;
  std::filesystem::path gate_;
};

// A temporary directory to build repositories in; the environment is ready before the test body.
class GitTest : public ::testing::Test {
 protected:
  GitTest() : env_(GitTestEnvironment::get()) {}

  // Runs a shell command in `dir` (relative to the temporary directory) with the real git,
  // quietly; fails the test when it fails.
  void sh(const std::string& command, const std::string& dir = ".") const {
    testing::run_or_fail("cd " + shell_escape(path(dir)) + " && { " + command +
                         "; } >/dev/null 2>&1");
  }

  [[nodiscard]] std::string path(const std::string& relative) const {
    return (dir_.path() / relative).lexically_normal().string();
  }

  // A bare repository "origin.git" with main (one commit, file README) and `branches` pushed from
  // it, and a clone "work" on main with origin/HEAD set.
  void make_origin_and_clone(const std::string& branches = "") const {
    sh("git init -q -b main seed && cd seed && echo hello > README && git add README && "
       "git commit -q -m init && git init -q --bare -b main ../origin.git && "
       "git remote add origin ../origin.git && git push -q origin main " +
       branches_from_main(branches));
    sh("git clone -q origin.git work");
  }

  // Commit a file change on the current branch of `dir`.
  void commit_file(const std::string& dir, const std::string& file, const std::string& text) const {
    sh("echo " + shell_escape(text) + " > " + shell_escape(file) + " && git add " +
           shell_escape(file) + " && git commit -q -m " + shell_escape("change " + file),
       dir);
  }

  // The first line of a file.
  [[nodiscard]] std::string read_file(const std::string& relative) const {
    const auto lines = read_lines(relative);
    return lines.empty() ? std::string() : lines.front();
  }

  [[nodiscard]] std::vector<std::string> read_lines(const std::string& relative) const {
    std::ifstream in(path(relative));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The standard output lines of a real git command run in `dir`.
  [[nodiscard]] std::vector<std::string> git_lines(const std::string& dir,
                                                   const std::string& args) const {
    sh("git " + args + " > " + shell_escape(path("git-output")), dir);
    return read_lines("git-output");
  }

  const GitTestEnvironment& env_;
  testing::TempDir dir_;

 private:
  static std::string branches_from_main(const std::string& branches) {
    std::string refspecs;
    size_t start = 0;
    while (start < branches.size()) {
      size_t end = branches.find(' ', start);
      if (end == std::string::npos) end = branches.size();
      if (end > start) refspecs += " main:" + branches.substr(start, end - start);
      start = end + 1;
    }
    return refspecs;
  }
};

// A GitTest that reaches the store-free git commands by name, as the page does.
class GitCommandTest : public GitTest {
 protected:
  GitCommandTest() { register_repository_commands(dispatcher_); }

  CommandResult call(std::string_view name, Json args) const {
    return dispatcher_.call_blocking(name, std::move(args));
  }

  TaskPool pool_;
  Dispatcher dispatcher_{pool_};
};

}  // namespace keldora::git::test
