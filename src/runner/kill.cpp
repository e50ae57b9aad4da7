#include "runner/kill.hpp"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include "lib/errno_text.hpp"
#include "lib/task_pool.hpp"
#include "lib/unique_fd.hpp"

namespace keldora::runner {
namespace {

constexpr auto kAfterInterrupt = std::chrono::milliseconds(750);
constexpr auto kAfterTerminate = std::chrono::milliseconds(500);

int signal_errno(pid_t target, int signal) {
  return ::kill(target, signal) == 0 ? 0 : errno;
}

bool alive(int error) {
  return error == 0 || error == EPERM;
}

// Steps 1 and 4 of the group procedure. Returns the error to report, or 0 to go on.
int signal_group(pid_t pid, pid_t pgid, int signal) {
  const int error = signal_errno(-pgid, signal);
  if (error == 0 || error == ESRCH) return 0;
  if (error == EPERM) return EPERM;
  const int single = signal_errno(pid, signal);
  return single == 0 || single == ESRCH ? 0 : single;
}

bool group_alive(pid_t pid, pid_t pgid) {
  return alive(signal_errno(-pgid, 0)) || alive(signal_errno(pid, 0));
}

KillResult kill_group(pid_t pid, pid_t pgid) {
  if (const int error = signal_group(pid, pgid, SIGINT)) return std::unexpected(error);
  std::this_thread::sleep_for(kAfterInterrupt);
  if (!group_alive(pid, pgid)) return {};
  if (const int error = signal_group(pid, pgid, SIGTERM)) return std::unexpected(error);
  std::this_thread::sleep_for(kAfterTerminate);
  if (!group_alive(pid, pgid)) return {};
  const int error = signal_errno(-pgid, SIGKILL);
  if (error == 0 || error == ESRCH) return {};
  if (error == EPERM) return std::unexpected(EPERM);
  const int single = signal_errno(pid, SIGKILL);
  if (single == 0 || single == ESRCH) return {};
  return std::unexpected(single);
}

KillResult kill_single(pid_t pid) {
  if (const int error = signal_errno(pid, SIGINT); error != 0 && error != ESRCH) {
    return std::unexpected(error);
  }
  std::this_thread::sleep_for(kAfterInterrupt);
  if (!alive(signal_errno(pid, 0))) return {};
  if (const int error = signal_errno(pid, SIGTERM); error != 0 && error != ESRCH) {
    return std::unexpected(error);
  }
  std::this_thread::sleep_for(kAfterTerminate);
  if (!alive(signal_errno(pid, 0))) return {};
  const int error = signal_errno(pid, SIGKILL);
  if (error == 0 || error == ESRCH) return {};
  return std::unexpected(error);
}

}  // namespace

bool has_usable_group(const ProcessInfo& info) {
  return info.pgid && *info.pgid > 1;
}

KillResult kill_process_sync(const ProcessInfo& info) {
  const auto pid = static_cast<pid_t>(info.pid);
  // pid 0 would signal our own group; there is nothing of ours to stop then.
  if (pid <= 0) return {};
  return has_usable_group(info) ? kill_group(pid, *info.pgid) : kill_single(pid);
}

std::future<std::expected<void, std::string>> kill_process(TaskPool& pool, ProcessInfo info) {
  auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
  auto future = promise->get_future();
  try {
    pool.submit([promise, info] {
      const KillResult result = kill_process_sync(info);
      if (result) {
        promise->set_value({});
      } else {
        promise->set_value(std::unexpected(errno_text(result.error())));
      }
    });
  } catch (const std::exception& e) {
    promise->set_value(std::unexpected(std::string(e.what())));
  }
  return future;
}

}  // namespace keldora::runner
