#include "git/git_text.hpp"

#include <gtest/gtest.h>

#include "git/inspection.hpp"
#include "git/shell_escape.hpp"

namespace keldora::git {
namespace {

TEST(ShellEscape, QuotesOnlyWhatTheShellWouldRead) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", "''"},                                            // empty still is one word
      {"feature/login-form_2.1", "feature/login-form_2.1"},  // safe characters only
      {"café-ünï/naïve", "café-ünï/naïve"},                  // accented letters are letters
      {"abc def", "'abc def'"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'"},
      {"a;b|c&d", "'a;b|c&d'"},
      {"line\nbreak", "'line\nbreak'"},
      {"`x`", "'`x`'"},
      {"*", "'*'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_escape(c.input), c.expected) << "input: " << c.input;
}

TEST(SortBranches, MainAndMasterFirstThenCaseInsensitiveBytes) {
  using Names = std::vector<std::string>;
  struct Case {
    Names input;
    std::optional<std::string_view> first;
    Names expected;
  };
  const Case cases[] = {
      // The example from the branch picker: local Alpha, master, zeta plus remote main.
      {{"Alpha", "master", "zeta", "main"}, std::nullopt, {"main", "master", "Alpha", "zeta"}},
      // The default branch leads, even before main and master.
      {{"main", "Zed", "develop", "master", "alpha"},
       "develop",
       {"develop", "main", "master", "alpha", "Zed"}},
      {{"feature", "main"}, "master", {"main", "feature"}},  // a default that is not listed
      // A prefix comes first; "-" (0x2D) sorts before letters.
      {{"feat-x", "feature", "feat"}, std::nullopt, {"feat", "feat-x", "feature"}},
      // Equal lowercase forms keep their order (stable).
      {{"B", "b", "A"}, std::nullopt, {"A", "B", "b"}},
      {{"b", "B", "A"}, std::nullopt, {"A", "b", "B"}},
      // Unicode lowercase, compared as bytes: É lowers to é, which sorts after z.
      {{"Éclair", "zeta", "eclair", "ÉCLAIR"},
       std::nullopt,
       {"eclair", "zeta", "Éclair", "ÉCLAIR"}},
  };
  for (const auto& c : cases) {
    Names names = c.input;
    sort_branches(names, c.first);
    EXPECT_EQ(names, c.expected) << "input: " << ::testing::PrintToString(c.input);
  }
}

TEST(RemoteBranchNames, DropsSymbolicHeadsAndRemotePrefixOnce) {
  std::vector<std::string> names = {"main"};
  append_remote_branch_names(
      "origin/HEAD\n  origin/HEAD -> origin/main\norigin/main\norigin/feature/x\r\n\n"
      "upstream/feature/x\nupstream/docs\nlonely\n",
      names);
  EXPECT_EQ(names, (std::vector<std::string>{"main", "feature/x", "docs", "lonely"}));
}

}  // namespace
}  // namespace keldora::git
