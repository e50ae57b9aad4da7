/*
 * Tests the origin filter on literal file texts, then checks that the embedded page's own list
 * reaches the policy unchanged. The second test follows the build: a placeholder page must give no
 * origins, a built page must bring its list file.
 */
#include "shell/csp.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shell/assets.hpp"

namespace keldora::shell {
namespace {

struct OriginsCase {
  const char* why;
  const char* file;
  const char* expected;
};

TEST(ConnectOrigins, KeepsOnlyPlainWebOriginsFromThePageFile) {
  const OriginsCase cases[] = {
      {"the page build's two origins", "http://127.0.0.1:8000 https://downloads.keldora.dev\n",
       "http://127.0.0.1:8000 https://downloads.keldora.dev"},
      {"an empty file (update check off, no API)", "\n", ""},
      {"the same origin twice", "https://a.example https://a.example", "https://a.example"},
      {"a directive smuggled after an origin", "https://a.example; script-src *", ""},
      {"wildcards and schemes that are not web origins",
       "* https://*.example data: ws://x.example javascript:alert(1) 'unsafe-eval'", ""},
      {"a path, a user or a bad port", "https://a.example/x https://u@a.example http://a:99999",
       ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connect_origins_from(c.file), c.expected) << c.why << ": " << c.file;
  }
}

TEST(ConnectOrigins, ThePolicyNamesExactlyWhatTheEmbeddedPageWasBuiltWith) {
  const auto file = find_asset(page_files(), "/connect-src.txt");
  if (page_is_placeholder()) {
    EXPECT_EQ(configured_connect_origins(), "");
    // Leaves before the assertion below, which requires the list file.
    return;
  }
  ASSERT_TRUE(file) << "the page build writes connect-src.txt";
  const std::string origins = configured_connect_origins();
  EXPECT_EQ(origins, connect_origins_from(file->data));
  // The closing semicolon makes the match exact, so an additional origin in the policy would fail
  // the test.
  const std::string connect = "connect-src 'self'" + (origins.empty() ? "" : " " + origins) + ";";
  EXPECT_NE(content_security_policy(origins).find(connect), std::string::npos);
}

}  // namespace
}  // namespace keldora::shell
