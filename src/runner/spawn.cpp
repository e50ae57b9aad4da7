#include "runner/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "lib/child_wait.hpp"

extern char** environ;

namespace keldora::runner {
namespace {

// Scope guards for the spawn attribute objects (their destroy calls cannot fail).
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

// A failed add (out of memory) must not launch the program elsewhere or with our descriptors.
// The pipes' write ends are close-on-exec; dup2 gives the child inheritable copies.
int add_file_actions(posix_spawn_file_actions_t* actions, const SpawnOptions& options,
                     const std::optional<Pipe>& out, const std::optional<Pipe>& err) {
  if (options.directory) {
    if (const int e = posix_spawn_file_actions_addchdir_np(actions, options.directory->c_str()))
      return e;
  }
  if (options.stdin_source == ChildStdin::kNull) {
    if (const int e =
            posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0))
      return e;
  }
  if (!out || !err) {
    // Standard error is inherited; standard output joins it.
    if (const int e = posix_spawn_file_actions_adddup2(actions, STDERR_FILENO, STDOUT_FILENO))
      return e;
  } else {
    if (const int e = posix_spawn_file_actions_adddup2(actions, out->write.get(), STDOUT_FILENO))
      return e;
    if (const int e = posix_spawn_file_actions_adddup2(actions, err->write.get(), STDERR_FILENO))
      return e;
  }
  return posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

// The base environment (the given one, else ours) with the overrides in place of same-named
// entries. The strings live in `storage`; the returned vector points into it and into the base.
// Empty when the child simply gets ours.
std::vector<char*> child_environment(const SpawnOptions& options,
                                     std::vector<std::string>& storage) {
  std::vector<char*> env;
  const auto& overrides = options.environment_overrides;
  if (overrides.empty() && !options.environment) return env;
  storage = overrides;
  std::vector<char*> base;
  if (options.environment) {
    for (const auto& variable : *options.environment) {
      base.push_back(const_cast<char*>(variable.c_str()));
    }
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry) base.push_back(*entry);
  }
  for (char* entry : base) {
    const std::string_view text(entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& o : overrides) {
      if (o.size() > name.size() && o.starts_with(name) && o[name.size()] == '=') replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  for (auto& o : storage) env.push_back(o.data());
  env.push_back(nullptr);
  return env;
}

int set_attributes(posix_spawnattr_t* attributes, const SpawnOptions& options) {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) {
    // So that a stop reaches everything the command starts.
    flags |= POSIX_SPAWN_SETPGROUP;
    if (const int e = posix_spawnattr_setpgroup(attributes, 0)) return e;
  }
  if (const int e = posix_spawnattr_setsigmask(attributes, &none)) return e;
  if (const int e = posix_spawnattr_setsigdefault(attributes, &all)) return e;
  return posix_spawnattr_setflags(attributes, flags);
}

ExitStatus decode_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

}  // namespace

std::expected<SpawnedProcess, int> spawn_process(SpawnOptions options) {
  std::optional<Pipe> out;
  std::optional<Pipe> err;
  if (options.output == ChildOutput::kPipes) {
    auto out_pipe = make_pipe();
    if (!out_pipe) return std::unexpected(out_pipe.error());
    auto err_pipe = make_pipe();
    if (!err_pipe) return std::unexpected(err_pipe.error());
    out = std::move(*out_pipe);
    err = std::move(*err_pipe);
  }

  FileActions actions;
  if (const int e = add_file_actions(&actions.value, options, out, err)) {
    return std::unexpected(e);
  }
  SpawnAttributes attributes;
  if (const int e = set_attributes(&attributes.value, options)) return std::unexpected(e);

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(options.program.data());
  for (auto& arg : options.args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  std::vector<char*> env = child_environment(options, env_storage);
  pid_t pid = -1;
  if (const int e = ::posix_spawnp(&pid, options.program.c_str(), &actions.value, &attributes.value,
                                   argv.data(), env.empty() ? environ : env.data())) {
    return std::unexpected(e);
  }
  // The write ends close here, so the read ends see end of file once the child's copies go.
  if (!out || !err) return SpawnedProcess{.pid = pid, .out = {}, .err = {}};
  return SpawnedProcess{.pid = pid, .out = std::move(out->read), .err = std::move(err->read)};
}

std::expected<ExitStatus, int> reap(pid_t pid) {
  const auto status = wait_for_child(pid);
  if (!status) return std::unexpected(status.error());
  return decode_status(*status);
}

}  // namespace keldora::runner
