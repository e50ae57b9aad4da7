#include "git/login_environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "runner/captured_run.hpp"
#include "runner/launch_script.hpp"

namespace keldora::git {
namespace {

// What the capture depends on. The startup files are those bash and zsh read as login shells,
// besides the configuration file the launch script sources itself.
struct Key {
  std::string shell;
  std::string home;
  std::vector<std::array<long long, 3>> files;  // inode, mtime seconds, mtime nanoseconds

  bool operator==(const Key&) const = default;
};

constexpr std::array<const char*, 9> kStartupFiles = {
    ".bashrc",   ".zshrc",  ".profile", ".bash_profile", ".bash_login",
    ".zprofile", ".zshenv", ".zlogin",  ".zshrc.local"};

std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

Key current_key() {
  Key key{.shell = env_value("SHELL"), .home = env_value("HOME"), .files = {}};
  for (const char* file : kStartupFiles) {
    struct stat st {};
    const std::string path = key.home + "/" + file;
    if (::stat(path.c_str(), &st) == 0) {
      key.files.push_back({static_cast<long long>(st.st_ino),
                           static_cast<long long>(st.st_mtim.tv_sec),
                           static_cast<long long>(st.st_mtim.tv_nsec)});
    } else {
      key.files.push_back({0, 0, 0});
    }
  }
  return key;
}

std::expected<std::shared_ptr<const LoginEnvironment>, std::error_code> capture() {
  const runner::LoginShell shell = runner::current_login_shell();
  auto run = runner::run_captured({.program = shell.program,
                                   .args = {"-lc", runner::login_shell_prefix(shell) + "env -0"},
                                   .stdin_source = runner::ChildStdin::kNull},
                                  {.deadline = std::chrono::seconds(15)});
  if (!run) return std::unexpected(std::error_code(run.error(), std::generic_category()));
  if (!run->status || !run->status->success() || run->out.empty()) {
    return std::unexpected(std::make_error_code(std::errc::protocol_error));
  }
  auto environment = std::make_shared<LoginEnvironment>();
  std::string_view rest = run->out;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view entry = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    const std::string_view name = entry.substr(0, equals);
    // The shell's own bookkeeping of where it was and what it last ran: git computes its
    // directory itself, as it did under the shell that started it elsewhere.
    if (name == "PWD" || name == "OLDPWD" || name == "_") continue;
    if (name == "PATH") environment->path = entry.substr(equals + 1);
    environment->variables.emplace_back(entry);
  }
  return environment;
}

}  // namespace

std::expected<std::shared_ptr<const LoginEnvironment>, std::error_code> login_environment() {
  // Never destroyed: a git run still finishing on a pool thread as the process exits finds it.
  struct Cache {
    std::mutex mutex;  // guards both fields
    Key key;
    std::shared_ptr<const LoginEnvironment> environment;
  };
  static Cache* const cache = new Cache();
  Key key = current_key();
  std::lock_guard lock(cache->mutex);
  if (cache->environment && key == cache->key) return cache->environment;
  auto fresh = capture();
  if (!fresh) return fresh;
  cache->environment = std::move(*fresh);
  cache->key = std::move(key);
  return cache->environment;
}

std::optional<std::string> find_program(std::string_view name, std::string_view path,
                                        std::string_view directory) {
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find(':', start), path.size());
    const std::string_view dir = path.substr(start, end - start);
    std::string candidate;
    if (!dir.starts_with('/')) {
      // Relative to where the program will run, as the shell would have looked it up.
      candidate = directory;
      candidate += '/';
    }
    candidate += dir.empty() ? std::string_view(".") : dir;
    candidate += '/';
    candidate += name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace keldora::git
