#pragma once
// Helpers for the runner's tests only (included by *_test.cpp files).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/unique_fd.hpp"
#include "runner/cgroup.hpp"
#include "testing/testing.hpp"

namespace keldora::runner::testing {

// Sets (or, with nullopt, unsets) an environment variable for one scope. Tests of one executable
// share the environment, so every change is undone.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// A SIGKILLed process needs a moment to actually exit; polls until the group has no living member.
inline bool wait_until_group_gone(int pgid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (keldora::testing::process_group_alive(pgid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether `pid` has ended (no such process, or a zombie waiting for a parent that is not us).
inline bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

// Polls process_gone; signals already sent need a moment to take effect.
inline bool wait_until_gone(int pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline bool executable_exists(const char* path) {
  return ::access(path, X_OK) == 0;
}

// A writable cgroup v2 directory of one test's own: below KELDORA_TEST_CGROUP2 when that names
// one, else on a cgroup2 mount made for the test (which takes root). Whatever is left in it at
// the end is killed, and it is removed (and the mount undone).
class CgroupSandbox {
 public:
  // Nothing, with the reason in `why`, when there is no cgroup v2 to write to.
  static std::unique_ptr<CgroupSandbox> make(std::string& why) {
    std::unique_ptr<CgroupSandbox> sandbox(new CgroupSandbox());
    std::filesystem::path base;
    if (const char* given = std::getenv("KELDORA_TEST_CGROUP2")) {
      base = given;
    } else {
      char pattern[] = "/tmp/keldora-cgroup2-XXXXXX";
      if (::mkdtemp(pattern) == nullptr) {
        why = std::string("no temporary directory: ") + std::strerror(errno);
        return nullptr;
      }
      sandbox->mount_ = pattern;
      if (::mount("none", pattern, "cgroup2", 0, nullptr) != 0) {
        why = std::string("cannot mount cgroup2: ") + std::strerror(errno);
        ::rmdir(pattern);
        sandbox->mount_.reset();
        return nullptr;
      }
      base = pattern;
    }
    static int count = 0;
    sandbox->path_ =
        base / ("keldora-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count));
    if (make_cgroup(sandbox->path_) != 0 || !is_writable_cgroup(sandbox->path_)) {
      why = "cannot write a cgroup below " + base.string();
      return nullptr;
    }
    return sandbox;
  }

  ~CgroupSandbox() {
    if (!path_.empty()) {
      (void)kill_cgroup(path_);
      for (int i = 0; i < 200 && cgroup_populated(path_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      (void)remove_cgroup(path_);
    }
    if (mount_) {
      ::umount2(mount_->c_str(), MNT_DETACH);
      ::rmdir(mount_->c_str());
    }
  }
  CgroupSandbox(const CgroupSandbox&) = delete;
  CgroupSandbox& operator=(const CgroupSandbox&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  CgroupSandbox() = default;
  std::filesystem::path path_;
  std::optional<std::string> mount_;
};

}  // namespace keldora::runner::testing
