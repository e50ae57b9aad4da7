// The launch script: any command text becomes the script a login shell runs (the prefix that
// sources the user's configuration file and returns to the starting directory, then the
// command, with `exec` for a plain program). The input gives a command, a directory name and a
// few words.
//
// Every input: the script is the prefix, `exec ` exactly when the command is simple, and the
// command unchanged; a simple command has no control operator, quote or reserved word first.
// One input in 64 (chosen by a hash of the input, so that a finding reproduces) also goes to real
// shells, which costs a few milliseconds: `/bin/sh -n` must parse the script exactly when it
// parses the command alone, and bash running the script in a directory of the input's name,
// with a configuration file that changes directory and prints, with the command replaced by
// `printf '%s\n' "$PWD" WORDS` (each word quoted by shell_escape, as git's arguments are), must
// print exactly the directory and the words.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "git/shell_escape.hpp"
#include "runner/captured_run.hpp"
#include "runner/launch_script.hpp"

namespace {

namespace runner = keldora::runner;

constexpr size_t kShellEvery = 64;

std::filesystem::path* g_root = nullptr;  // directories of the runs, and a home with an rc file

void remove_root() {
  if (g_root == nullptr) return;
  std::error_code ignored;
  std::filesystem::remove_all(*g_root, ignored);
}

std::string without(std::string text, std::string_view bytes) {
  std::erase_if(text, [&](char c) { return bytes.find(c) != std::string_view::npos; });
  return text;
}

runner::CapturedRun run(std::vector<std::string> args,
                        std::optional<std::string> directory = std::nullopt) {
  std::string program = args.front();
  args.erase(args.begin());
  auto result =
      runner::run_captured({.program = std::move(program),
                            .args = std::move(args),
                            .directory = std::move(directory),
                            .environment_overrides = {"HOME=" + (*g_root / "home").string()}},
                           {.deadline = std::chrono::seconds(20)});
  FUZZ_CHECK(result.has_value());
  FUZZ_CHECK(result->ending == runner::RunEnding::kExited && result->status.has_value());
  return std::move(*result);
}

bool sh_parses(const std::string& script) {
  // "--": a command that starts with "-" is not an option of sh.
  return run({"/bin/sh", "-n", "-c", "--", script}).status->code == 0;
}

void check_script(std::string_view command) {
  const bool simple = runner::is_simple_command(command);
  if (simple) {
    FUZZ_CHECK(command.find_first_of(";&|()<>`\n\r") == std::string_view::npos);
    const size_t begin = command.find_first_not_of(" \t");
    FUZZ_CHECK(begin != std::string_view::npos);
    const std::string_view first =
        command.substr(begin, command.find_first_of(" \t", begin) - begin);
    FUZZ_CHECK(first.find_first_of("=\"'\\$") == std::string_view::npos);
    FUZZ_CHECK(first != "if" && first != "cd" && first != "exec" && first != "{");
  }
  for (const char* shell : {"/bin/bash", "/usr/bin/zsh"}) {
    const runner::LoginShell login = runner::login_shell_for(shell);
    const std::string prefix = runner::login_shell_prefix(login);
    FUZZ_CHECK(prefix.find(login.rc_file) != std::string::npos);
    const std::string script = runner::service_launch_script(login, command);
    FUZZ_CHECK(script == prefix + (simple ? "exec " : "") + std::string(command));
  }
}

void check_in_shells(std::string_view command, std::string directory_name,
                     const std::vector<std::string>& words, bool compound) {
  const runner::LoginShell bash = runner::login_shell_for("/bin/bash");
  if (command.find('\0') == std::string_view::npos) {
    FUZZ_CHECK(sh_parses(runner::service_launch_script(bash, command)) ==
               sh_parses(std::string(command)));
  }

  directory_name = without(std::move(directory_name), std::string_view("/\0", 2)).substr(0, 200);
  if (directory_name.empty() || directory_name == "." || directory_name == "..") {
    directory_name = "d";
  }
  const std::filesystem::path directory = *g_root / "runs" / directory_name;
  std::filesystem::create_directories(directory);
  std::string printf_command = "printf '%s\\n' \"$PWD\"";
  std::string expected = directory.string() + "\n";
  for (const std::string& word : words) {
    printf_command += ' ';
    printf_command += keldora::git::shell_escape(word);
    expected += word + "\n";
  }
  if (compound) printf_command += "; exit 0";
  // Quoted line feeds or semicolons inside a word make it "not simple" too (the check errs that
  // way).
  if (compound) FUZZ_CHECK(!runner::is_simple_command(printf_command));
  const runner::CapturedRun result =
      run({"/bin/bash", "-lc", runner::service_launch_script(bash, printf_command)},
          directory.string());
  std::filesystem::remove(directory);
  FUZZ_CHECK(result.status->code == 0);
  FUZZ_CHECK(result.err.empty());
  FUZZ_CHECK(result.out == expected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char templ[] = "/tmp/keldora-fuzz-launch-XXXXXX";
  FUZZ_CHECK(::mkdtemp(templ) != nullptr);
  // Bash reports the physical directory; the root must have no link in its path.
  g_root = new std::filesystem::path(std::filesystem::canonical(templ));
  std::atexit(remove_root);
  std::filesystem::create_directories(*g_root / "home");
  std::filesystem::create_directories(*g_root / "runs");
  // The user's configuration file moves away and talks; the script must undo the one and hide the
  // other.
  std::ofstream(*g_root / "home" / ".bashrc") << "cd /\necho from-bashrc\necho from-bashrc >&2\n";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string command = input.ConsumeRandomLengthString(256);
  check_script(command);

  const size_t hash =
      std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), size));
  if (hash % kShellEvery != 0) return 0;
  const bool compound = (hash / kShellEvery) % 2 == 1;
  const std::string directory_name = input.ConsumeRandomLengthString(64);
  std::vector<std::string> words;
  while (input.remaining_bytes() > 0 && words.size() < 8) {
    // Arguments cannot hold NUL bytes.
    words.push_back(without(input.ConsumeRandomLengthString(64), std::string_view("\0", 1)));
  }
  check_in_shells(command, directory_name, words, compound);
  return 0;
}
