// Reading .env texts: every form a line can take, and the line-numbered refusals.
#include "runner/env_file.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keldora::runner {
namespace {

// Flattens either outcome into one string, so that a table row needs a single expected text. The
// brackets make empty values and stray blanks visible, and each pair is followed by a blank, which
// is why the expected lists end in one.
std::string describe(const std::expected<Variables, std::string>& parsed) {
  if (!parsed) return "error: " + parsed.error();
  std::string out;
  for (const auto& [name, value] : *parsed) out += name + "=[" + value + "] ";
  return out;
}

TEST(EnvFile, ParsesEveryFormOfLine) {
  const struct {
    const char* why;
    std::string text;
    std::string expected;
  } cases[] = {
      {"comments, blank lines, CRLF and export",
       "# settings\n\n  \r\nexport A=1\r\n  B = two words  \n", "A=[1] B=[two words] "},
      {"an unquoted value ends at a comment after a blank, not at a # inside it",
       "URL=http://x/#top # the page\nC=#not-a-comment\n",
       "URL=[http://x/#top] C=[#not-a-comment] "},
      {"single quotes are literal", "A='$(touch pwned) \\n \"x\"' # note\n",
       "A=[$(touch pwned) \\n \"x\"] "},
      {"double quotes unescape, but expand nothing", "A=\"a\\\"b\\\\c\\n$HOME \\$x \\q\"\n",
       "A=[a\"b\\c\n$HOME $x \\q] "},
      {"empty values", "A=\nB=''\nC=\"\"", "A=[] B=[] C=[] "},
      {"a later line wins, in the place of the first", "A=1\nB=2\nA=3\n", "A=[3] B=[2] "},
      {"export alone is a name", "export=1\nexported=2\n", "export=[1] exported=[2] "},
      {"no equals sign", "A=1\nJUST_A_WORD\n", "error: line 2: expected KEY=value"},
      {"a name the shell cannot export", "1A=x\n",
       "error: line 1: \"1A\" is not a valid variable name"},
      {"a name with a dash", "\nMY-VAR=x\n",
       "error: line 2: \"MY-VAR\" is not a valid variable name"},
      {"an unclosed quote", "A='x\n", "error: line 1: unclosed '"},
      {"an unclosed double quote", "A=\"x\n", "error: line 1: unclosed \""},
      {"text after a closing quote", "A='x'y\n", "error: line 1: text after the closing '"},
  };
  // A failed expectation does not end the loop, so one run reports every row that is wrong.
  for (const auto& c : cases) EXPECT_EQ(describe(parse_env_text(c.text)), c.expected) << c.why;
}

}  // namespace
}  // namespace keldora::runner
