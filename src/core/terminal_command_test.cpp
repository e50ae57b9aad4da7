#include "core/terminal_command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/core.hpp"
#include "testing/testing.hpp"

namespace keldora {
namespace {

// A whole core over a database in a temporary directory, with bash in an empty home, called
// by command name as the page would.
class TerminalCommandTest : public ::testing::Test {
 protected:
  TerminalCommandTest() {
    // Before the core's threads exist, so nothing reads the environment concurrently.
    ::setenv("SHELL", "bash", 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    auto core = Core::open({.data_dir = data_.path(), .events = &sink_});
    if (!core) ADD_FAILURE() << core.error();
    core_ = std::move(*core);
  }

  CommandResult run(const Json& payload) {
    return core_->dispatcher().call_blocking("run_terminal_command", {{"payload", payload}});
  }

  keldora::testing::RecordingSink sink_;
  keldora::testing::TempDir home_;
  keldora::testing::TempDir data_;
  std::unique_ptr<Core> core_;
};

TEST_F(TerminalCommandTest, ReturnsLinesOfBothStreamsAndTheExitCode) {
  const Json null_code = nullptr;
  struct Case {
    const char* command;
    std::vector<std::string> out;
    std::vector<std::string> err;
    Json code;
  };
  const std::vector<Case> cases = {
      {"echo one; echo two; exit 3", {"one", "two"}, {}, 3},
      // Surrounding blanks are trimmed away; empty lines are kept.
      {"  echo a; echo; echo b  ", {"a", "", "b"}, {}, 0},
      {"echo oops >&2; echo fine", {"fine"}, {"oops"}, 0},
      // Carriage returns and line feeds at a line's end go, also on a last unterminated line.
      {"printf 'dos\\r\\n\\r\\r\\nmid\\rdle\\nlast\\r'", {"dos", "", "mid\rdle", "last"}, {}, 0},
      // A line that is not UTF-8 is repaired and reading goes on to the end.
      {"printf 'ok\\n\\377\\376 bad\\nafter\\n'",
       {"ok", "\xEF\xBF\xBD\xEF\xBF\xBD bad", "after"},
       {},
       0},
      {"kill -KILL $$", {}, {}, null_code},
      {"echo no newline at the end | tr -d '\\n'", {"no newline at the end"}, {}, 0},
  };
  for (const auto& c : cases) {
    const auto result = run({{"command", c.command}});
    ASSERT_TRUE(result.has_value()) << c.command << ": " << result.error();
    const Json expected = {{"stdout", c.out}, {"stderr", c.err}, {"code", c.code}};
    EXPECT_EQ(to_json_text(*result), to_json_text(expected)) << c.command;
  }
}

TEST_F(TerminalCommandTest, ReadsBothStreamsToTheEndWhateverTheirSize) {
  // Far more than a pipe holds on each stream, interleaved, so reading one stream only would
  // deadlock; the invalid byte in every stdout line must not stop the reading either.
  const auto result = run(
      {{"command", "for i in $(seq 1 20000); do printf 'out\\377%s\\n' $i; echo err$i >&2; done"}});
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ((*result)["stdout"].size(), 20000u);
  ASSERT_EQ((*result)["stderr"].size(), 20000u);
  EXPECT_EQ((*result)["stdout"][19999],
            "out\xEF\xBF\xBD"
            "20000");
  EXPECT_EQ((*result)["stderr"][0], "err1");
  EXPECT_EQ((*result)["code"], 0);
}

TEST_F(TerminalCommandTest, RunsInTheGivenDirectoryOrTheApplications) {
  keldora::testing::TempDir project;
  const std::string own = std::filesystem::current_path().string();
  struct Case {
    Json directory;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {project.path().string(), project.path().string()},
      {" " + project.path().string() + "\n", project.path().string()},  // trimmed
      {"   ", own},                                                     // blank
      {nullptr, own},
  };
  for (const auto& c : cases) {
    const auto result = run({{"command", "pwd"}, {"directory", c.directory}});
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ((*result)["stdout"], Json::array({c.expected})) << c.directory;
  }
}

TEST_F(TerminalCommandTest, FailuresAreErrorTexts) {
  const int children = keldora::testing::child_process_count();
  struct Case {
    Json payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"command", " \t\n "}}, "Command is required"},
      {{{"command", "true"}, {"directory", "/no/such/directory"}}, "No such file or directory"},
      {Json::object(),
       "invalid args `payload` for command `run_terminal_command`: missing field `command`"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.payload);
    ASSERT_FALSE(result.has_value()) << c.payload;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(keldora::testing::child_process_count(), children);
}

TEST_F(TerminalCommandTest, SourcesTheShellConfigurationFirst) {
  // A configuration file that greets on both outputs, as some do: the greeting is not output of
  // the command.
  keldora::testing::run_or_fail(
      "printf 'echo Welcome back\\necho rc warning >&2\\nexport KELDORA_FROM_RC=yes\\n' > '" +
      (home_.path() / ".bashrc").string() + "'");
  const auto result = run({{"command", "echo \"rc=$KELDORA_FROM_RC\""}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ((*result)["stdout"], Json::array({"rc=yes"}));
  EXPECT_EQ((*result)["stderr"], Json::array());
}

TEST_F(TerminalCommandTest, KeepsOnlyTheNewestOutputWithALineSayingHowMuchWasCut) {
  const auto result = run_terminal_command("yes | head -c 20000000", std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error();
  const auto& out = result->stdout_lines;
  ASSERT_GT(out.size(), 1u);
  const size_t other_lines = static_cast<size_t>(std::count_if(
      out.begin() + 1, out.end(), [](const std::string& line) { return line != "y"; }));
  EXPECT_EQ(other_lines, 0u);
  const size_t kept = (out.size() - 1) * 2;  // "y\n" each
  EXPECT_LE(kept, size_t{8} << 20);
  EXPECT_GT(kept, size_t{7} << 20);
  EXPECT_EQ(out[0], fmt::format("… {} bytes of earlier output cut (only the newest 8 MiB are kept)",
                                20000000 - kept));
  EXPECT_EQ(result->code, 0);
}

TEST_F(TerminalCommandTest, ADeadlineEndsTheCommandAndEverythingItStarted) {
  // `yes` never ends; its background sleep would outlive it unless the whole group is ended.
  const auto pid_file = home_.path() / "sleep.pid";
  const auto result = run_terminal_command(
      "sleep 1000 & echo $! > '" + pid_file.string() + "'; yes", std::nullopt,
      {.max_bytes = size_t{1} << 20, .deadline = std::chrono::milliseconds(300)});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->code, std::nullopt);
  ASSERT_FALSE(result->stdout_lines.empty());
  EXPECT_TRUE(result->stdout_lines.front().starts_with("… ")) << result->stdout_lines.front();
  EXPECT_EQ(result->stderr_lines,
            std::vector<std::string>{"… ended after 300 ms, the time limit of a one-off command"});
  std::ifstream pid_in(pid_file);
  int sleep_pid = 0;
  ASSERT_TRUE(pid_in >> sleep_pid);
  EXPECT_FALSE(keldora::testing::process_alive(sleep_pid));
}

// A one-off command's input is not ours. Started from a terminal (a window, `keldora up`), we
// would hand it that terminal, where its process group is in the background: its first read
// would stop it (SIGTTIN) until the deadline. It gets end of input at once instead. Runs in a
// child process that takes a fresh pseudo-terminal as its controlling terminal and input.
TEST(TerminalCommandInput, AReadGetsEndOfInputWithATerminalAsOurInput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("SHELL", "bash", 1);
        ::setenv("HOME", "/nonexistent", 1);  // no startup files
        if (::setsid() < 0) std::_Exit(2);
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::_Exit(3);
        const int terminal = ::open(::ptsname(master), O_RDWR);
        if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) std::_Exit(4);
        ::dup2(terminal, STDIN_FILENO);
        const auto result = run_terminal_command("read answer; echo \"read=$?\"", std::nullopt,
                                                 {.deadline = std::chrono::seconds(10)});
        const bool answered = result && result->stdout_lines == std::vector<std::string>{"read=1"};
        if (!answered) {
          std::fprintf(stderr, "%s\n",
                       result ? ::keldora::to_json_text(Json(result->stderr_lines)).c_str()
                              : result.error().c_str());
        }
        std::_Exit(answered ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace keldora
