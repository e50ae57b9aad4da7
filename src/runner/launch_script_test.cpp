#include "runner/launch_script.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "lib/errno_text.hpp"
#include "runner/process.hpp"
#include "runner/test_support.hpp"
#include "testing/testing.hpp"

namespace keldora::runner {
namespace {

using runner::testing::ScopedEnv;

std::string expected_script(const std::string& rc, const std::string& command) {
  return "__KELDORA_PWD=\"$PWD\"; if [ -f \"" + rc + "\" ]; then source \"" + rc +
         "\" >/dev/null 2>&1; fi; cd \"$__KELDORA_PWD\"; exec " + command;
}

struct ShellCase {
  const char* why;
  std::optional<std::string> shell_env;
  std::string program;
  std::string rc;
};

const ShellCase kShellCases[] = {
    {"unset: zsh is the default", std::nullopt, "/bin/zsh", "$HOME/.zshrc"},
    {"a zsh anywhere selects .zshrc", "/usr/local/bin/zsh", "/usr/local/bin/zsh", "$HOME/.zshrc"},
    {"bash selects .bashrc", "/bin/bash", "/bin/bash", "$HOME/.bashrc"},
    {"shorter than three bytes selects .bashrc", "sh", "sh", "$HOME/.bashrc"},
    {"empty is used as found", "", "", "$HOME/.bashrc"},
    {"not UTF-8 counts as unset", std::string("/bin/\xff"), "/bin/zsh", "$HOME/.zshrc"},
    {"only the last three bytes count", "/opt/zsh/bin/fish", "/opt/zsh/bin/fish", "$HOME/.bashrc"},
};

TEST(LaunchScript, IsByteExactForEveryShell) {
  // Blanks around the command are kept: the script appends it unchanged.
  const std::string command = "  npm run dev --port \"3000\" ";
  for (const auto& c : kShellCases) {
    const LoginShell shell = login_shell_for(c.shell_env);
    EXPECT_EQ(shell.program, c.program) << c.why;
    EXPECT_EQ(shell.rc_file, c.rc) << c.why;
    EXPECT_EQ(service_launch_script(shell, command), expected_script(c.rc, command)) << c.why;
  }
}

TEST(LaunchScript, ReadsShellFromTheEnvironment) {
  {
    const ScopedEnv shell("SHELL", std::nullopt);
    EXPECT_EQ(current_login_shell().program, "/bin/zsh");
  }
  const ScopedEnv shell("SHELL", "/bin/bash");
  EXPECT_EQ(current_login_shell().program, "/bin/bash");
  EXPECT_EQ(current_login_shell().rc_file, "$HOME/.bashrc");
}

TEST(LaunchScript, EmptyShellFailsToSpawn) {
  const ScopedEnv shell("SHELL", "");
  const auto child = spawn_command("true", std::nullopt);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), ENOENT);
}

// Runs the real script in every shell present here. The configuration file changes directory and
// writes to stderr; neither may reach the command, and its stdout does reach the page.
TEST(LaunchScript, RunsInEachInstalledShell) {
  const keldora::testing::TempDir home;
  const keldora::testing::TempDir work;
  for (const char* rc : {".bashrc", ".zshrc"}) {
    std::ofstream(home.path() / rc) << "cd /\necho noise-on-stderr >&2\nexport FROM_RC=loaded\n";
  }
  const ScopedEnv home_env("HOME", home.path().string());
  struct Run {
    const char* program;
    const char* needs;  // skipped when this is not installed
    bool loads_rc;      // dash has no `source`; its complaint is discarded and the command runs
  };
  const Run runs[] = {{"/bin/bash", "/bin/bash", true},
                      {"/bin/zsh", "/bin/zsh", true},
                      {"zsh", "/bin/zsh", true},
                      {"/bin/sh", "/bin/sh", false},
                      {"sh", "/bin/sh", false}};
  for (const auto& run : runs) {
    if (!runner::testing::executable_exists(run.needs)) continue;
    const ScopedEnv shell("SHELL", run.program);
    auto child = spawn_command("printf '%s|%s\\n' \"$PWD\" \"$FROM_RC\"", work.path().string());
    ASSERT_TRUE(child) << run.program << ": " << errno_text(child.error());
    const std::string out = runner::testing::read_all(child->take_stdout().get());
    const std::string err = runner::testing::read_all(child->take_stderr().get());
    const auto status = child->wait();
    ASSERT_TRUE(status) << run.program;
    EXPECT_EQ(status->code, 0) << run.program;
    if (run.loads_rc) {
      EXPECT_EQ(out, work.path().string() + "|loaded\n") << run.program;
    } else {
      EXPECT_TRUE(out.starts_with(work.path().string() + "|")) << run.program << ": " << out;
    }
    EXPECT_EQ(err, "") << run.program;
  }
}

// A service's variables are set after the rc file (which sets one of the same name) and reach
// the command as their exact bytes, whatever shell syntax they hold; the carriers are gone.
TEST(LaunchScript, VariablesComeAfterTheRcFileAndArriveLiterally) {
  const keldora::testing::TempDir home;
  const keldora::testing::TempDir work;
  for (const char* rc : {".bashrc", ".zshrc"}) {
    std::ofstream(home.path() / rc) << "export FOO=from-rc\n";
  }
  const ScopedEnv home_env("HOME", home.path().string());
  const Variables variables = {{"FOO", "from-service"},
                               {"EVIL", "$(touch pwned)`touch pwned2`"},
                               {"Q", "'; rm -rf x; '\" \\n\nsecond line"},
                               {"EMPTY", ""}};
  const std::string command =
      "printf '%s|%s|%s|%s|%s\\n' \"$FOO\" \"$EVIL\" \"$Q\" \"${EMPTY-unset}\" "
      "\"${__KELDORA_ENV_0-gone}\"";
  for (const char* program : {"/bin/bash", "/bin/zsh", "/bin/sh"}) {
    if (!runner::testing::executable_exists(program)) continue;
    const ScopedEnv shell("SHELL", program);
    std::filesystem::create_directories(work.path() / "x");
    auto child = spawn_command(command, work.path().string(), nullptr, variables);
    ASSERT_TRUE(child) << program << ": " << errno_text(child.error());
    const std::string out = runner::testing::read_all(child->take_stdout().get());
    (void)runner::testing::read_all(child->take_stderr().get());
    ASSERT_TRUE(child->wait()) << program;
    // dash has no `source`, so its rc file is not read; the service's value is set either way.
    EXPECT_EQ(out,
              "from-service|$(touch pwned)`touch pwned2`|'; rm -rf x; '\" \\n\nsecond "
              "line||gone\n")
        << program;
    EXPECT_FALSE(std::filesystem::exists(work.path() / "pwned")) << program;
    EXPECT_FALSE(std::filesystem::exists(work.path() / "pwned2")) << program;
    EXPECT_TRUE(std::filesystem::exists(work.path() / "x")) << program;
  }
}

// Commands written the way people write them, run by every installed login shell whose rc file
// prints a banner on both streams. The banner reaches neither stream; a simple command still
// replaces the shell (`$$` of the `sh -c` is the spawned pid), anything else runs as written.
TEST(LaunchScript, RunsCommandsAsWritten) {
  const keldora::testing::TempDir home;
  const keldora::testing::TempDir work;
  for (const char* rc : {".bashrc", ".zshrc"}) {
    std::ofstream(home.path() / rc) << "echo welcome-banner\necho banner-on-stderr >&2\n";
  }
  std::filesystem::create_directories(work.path() / "sub");
  {
    std::ofstream run(work.path() / "sub" / "run");
    run << "#!/bin/sh\necho \"run in ${PWD##*/}\"\n";
  }
  std::filesystem::permissions(work.path() / "sub" / "run", std::filesystem::perms::owner_all);
  std::ofstream(work.path() / ".env") << "export FROM_ENV=two\n";
  const ScopedEnv home_env("HOME", home.path().string());

  struct Case {
    const char* command;
    const char* out;  // "$$" stands for the spawned pid
  };
  const Case cases[] = {
      {"sh -c 'echo $$'", "$$\n"},
      {"  printf '%s\\n' plain  ", "plain\n"},
      {"cd sub && ./run", "run in sub\n"},
      {"FOO=1 printenv FOO", "1\n"},
      {"source .env && printenv FROM_ENV", "two\n"},
      {"echo first; echo second", "first\nsecond\n"},
      {"echo first; echo second; sleep 0.1", "first\nsecond\n"},
      {"echo piped | tr a-z A-Z", "PIPED\n"},
      {"cd sub", ""},
      {"echo to-file > out.txt && cat out.txt", "to-file\n"},
  };
  for (const char* program : {"/bin/bash", "/bin/zsh"}) {
    if (!runner::testing::executable_exists(program)) continue;
    const ScopedEnv shell("SHELL", program);
    for (const auto& c : cases) {
      auto child = spawn_command(c.command, work.path().string());
      ASSERT_TRUE(child) << program << ": " << c.command;
      const pid_t pid = *child->pid();
      const std::string out = runner::testing::read_all(child->take_stdout().get());
      const std::string err = runner::testing::read_all(child->take_stderr().get());
      const auto status = child->wait();
      ASSERT_TRUE(status);
      std::string expected = c.out;
      if (expected == "$$\n") expected = std::to_string(pid) + "\n";
      EXPECT_EQ(out, expected) << program << ": " << c.command;
      EXPECT_EQ(err, "") << program << ": " << c.command;
      EXPECT_EQ(status->code, 0) << program << ": " << c.command;
    }
  }
}

}  // namespace
}  // namespace keldora::runner
