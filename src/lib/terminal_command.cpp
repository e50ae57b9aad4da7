#include "lib/terminal_command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "lib/args.hpp"
#include "lib/unique_fd.hpp"
#include "runner/launch_script.hpp"
#include "runner/stream_reader.hpp"
#include "runner/text.hpp"

extern char** environ;

namespace keldora {
namespace {

struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads `pipe` to its end; every line loses all carriage returns and line feeds at its end.
void collect_lines(UniqueFd pipe, std::vector<std::string>& lines) {
  runner::stream_reader(std::move(pipe), [&lines](std::string_view line) {
    while (line.ends_with('\r') || line.ends_with('\n')) line.remove_suffix(1);
    lines.emplace_back(line);
  });
}

struct Spawned {
  pid_t pid;
  UniqueFd out;
  UniqueFd err;
};

// The shell with "-lc" and the script; stdin and the environment are the application's own.
std::expected<Spawned, int> spawn_shell(const std::string& script,
                                        const std::optional<std::string>& directory) {
  const runner::LoginShell shell = runner::current_login_shell();
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());

  FileActions actions;
  if (directory) {
    if (const int e = posix_spawn_file_actions_addchdir_np(&actions.value, directory->c_str())) {
      return std::unexpected(e);
    }
  }
  if (const int e = posix_spawn_file_actions_adddup2(&actions.value, out->write.get(), 1)) {
    return std::unexpected(e);
  }
  if (const int e = posix_spawn_file_actions_adddup2(&actions.value, err->write.get(), 2)) {
    return std::unexpected(e);
  }
  // Signals the application ignores or blocks must not stay ignored or blocked in the command.
  SpawnAttributes attributes;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes.value, &all);
  posix_spawnattr_setsigmask(&attributes.value, &none);
  posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = shell.program;
  std::string flag = "-lc";
  std::string text = script;
  char* argv[] = {program.data(), flag.data(), text.data(), nullptr};
  pid_t pid = -1;
  // posix_spawnp: a SHELL given as a bare name is looked up in PATH.
  if (const int e =
          ::posix_spawnp(&pid, program.c_str(), &actions.value, &attributes.value, argv, environ)) {
    return std::unexpected(e);
  }
  return Spawned{pid, std::move(out->read), std::move(err->read)};
}

CommandResult run_command(const Json& raw) {
  const auto payload = Args("run_terminal_command", raw).record("payload");
  if (!payload) return std::unexpected(payload.error());
  const auto command = payload->required_string("command");
  if (!command) return std::unexpected(command.error());
  const auto directory = payload->optional_string("directory");
  if (!directory) return std::unexpected(directory.error());

  auto response = run_terminal_command(*command, *directory);
  if (!response) return std::unexpected(std::move(response.error()));
  Json code = response->code ? Json(*response->code) : Json(nullptr);
  return Json{{"stdout", std::move(response->stdout_lines)},
              {"stderr", std::move(response->stderr_lines)},
              {"code", std::move(code)}};
}

}  // namespace

std::expected<TerminalCommandResponse, std::string> run_terminal_command(
    std::string_view command, const std::optional<std::string>& directory) {
  const std::string_view trimmed = runner::trim_whitespace(command);
  if (trimmed.empty()) return std::unexpected(std::string("Command is required"));
  std::optional<std::string> working_directory;
  if (directory) {
    const std::string_view dir = runner::trim_whitespace(*directory);
    if (!dir.empty()) working_directory.emplace(dir);
  }
  const std::string script =
      runner::login_shell_prefix(runner::current_login_shell()) + std::string(trimmed);

  auto spawned = spawn_shell(script, working_directory);
  if (!spawned) return std::unexpected(errno_text(spawned.error()));

  // Both streams are read to their end, whatever the bytes: a line that is not UTF-8 is
  // repaired, never a reason to stop reading (which would leave the command writing into a
  // closed pipe).
  TerminalCommandResponse response;
  std::optional<std::string> reader_failure;
  try {
    std::jthread stderr_reader([&response, pipe = std::move(spawned->err)]() mutable {
      collect_lines(std::move(pipe), response.stderr_lines);
    });
    collect_lines(std::move(spawned->out), response.stdout_lines);
  } catch (const std::system_error& e) {
    // No thread for the second stream: its pipe is closed, the command is still reaped.
    reader_failure = e.what();
    spawned->out.reset();
  }

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(spawned->pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) return std::unexpected(errno_text(errno));
  if (reader_failure) return std::unexpected(std::move(*reader_failure));
  if (WIFEXITED(status)) response.code = WEXITSTATUS(status);
  return response;
}

void register_terminal_command(Dispatcher& dispatcher, AppContext& /*context*/) {
  dispatcher.add("run_terminal_command", CommandKind::kAsync, run_command);
}

}  // namespace keldora
