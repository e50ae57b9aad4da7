#include "shell/web_guard.hpp"

#include <gtest/gtest.h>

#include <set>

namespace keldora::shell {
namespace {

TEST(RandomToken, Is128BitsOfHexAndFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const auto token = random_token();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(WebGuard, AcceptsOnlyOurHostOriginAndToken) {
  const WebGuard guard(41234, "00112233445566778899aabbccddeeff");
  const std::string host = "127.0.0.1:41234";
  const std::string origin = "http://127.0.0.1:41234";
  const std::string token = "00112233445566778899aabbccddeeff";
  using Opt = std::optional<std::string_view>;
  struct Case {
    const char* what;
    Opt host, origin, token;
    bool allowed;
  } cases[] = {
      {"our page", host, origin, token, true},
      {"no token", host, origin, std::nullopt, false},
      {"empty token", host, origin, "", false},
      {"wrong token", host, origin, "00112233445566778899aabbccddeefe", false},
      {"token prefix", host, origin, "00112233445566778899aabbccddeef", false},
      {"foreign origin", host, "https://evil.example", token, false},
      {"origin on another port", host, "http://127.0.0.1:41235", token, false},
      {"localhost origin", host, "http://localhost:41234", token, false},
      {"no origin", host, std::nullopt, token, false},
      {"rebound host name", "evil.example:41234", origin, token, false},
      {"other port in Host", "127.0.0.1:80", origin, token, false},
      {"no Host", std::nullopt, origin, token, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard.upgrade_allowed(c.host, c.origin, c.token), c.allowed) << c.what;
  }
  EXPECT_TRUE(guard.host_allowed(host));
  EXPECT_FALSE(guard.host_allowed("localhost:41234"));
  EXPECT_EQ(guard.page_url(), "http://127.0.0.1:41234/?token=00112233445566778899aabbccddeeff");
}

TEST(QueryValue, FindsTheNamedParameter) {
  EXPECT_EQ(query_value("token=abc", "token"), "abc");
  EXPECT_EQ(query_value("a=1&token=abc&b=2", "token"), "abc");
  EXPECT_EQ(query_value("token", "token"), "");
  EXPECT_EQ(query_value("tokens=abc", "token"), std::nullopt);
  EXPECT_EQ(query_value("", "token"), std::nullopt);
}

}  // namespace
}  // namespace keldora::shell
