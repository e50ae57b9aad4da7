/*
 * Tables of URLs run through the two URL checks, which are plain functions of the text with no
 * shared state. One test pairs each URL with the verdict expected of it, and the other sets the
 * embedded page's addresses beside near misses.
 */
#include "shell/url_policy.hpp"

#include <gtest/gtest.h>

namespace keldora::shell {
namespace {

TEST(IsOpenableUrl, AllowsOnlyWebMailAndPhone) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/download", true},
      {"http://localhost:3000/login?next=%2F", true},
      {"HTTPS://EXAMPLE.COM", true},  // schemes are case-insensitive
      {"https://user@example.com:8443/x", true},
      {"mailto:someone@example.com", true},
      {"tel:+441234567", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"keldora://app/index.html", false},
      {"ftp://example.com", false},
      {"smb://server/share", false},
      {"https:example.com", false},       // no authority
      {"https://", false},                // no host
      {"https://:443/", false},           // port without host
      {"https://exa mple.com", false},    // blank
      {"https://example.com/\n", false},  // control character
      {"mailto:", false},
      {"", false},
      {":foo", false},
      {"example.com", false},
  };
  // The URL is printed on failure because all rows share this one line. EXPECT lets the remaining
  // rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(is_openable_url(c.url), c.allowed) << c.url;
}

TEST(IsAppUrl, MatchesOnlyTheEmbeddedPage) {
  EXPECT_TRUE(is_app_url("keldora://app/index.html"));
  EXPECT_TRUE(is_app_url("keldora://app/"));
  EXPECT_FALSE(is_app_url("keldora://app.evil.com/"));
  EXPECT_FALSE(is_app_url("keldora://appx/"));
  EXPECT_FALSE(is_app_url("https://app/"));
  EXPECT_FALSE(is_app_url("about:blank"));
}

}  // namespace
}  // namespace keldora::shell
