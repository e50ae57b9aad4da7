/*
 * Checks the content type lookup, the asset lookup and the policy text on literal input, and the
 * generated tables on the bytes really embedded. The lookup cases bring their own small table, so
 * they do not depend on what the build embedded. The embedded file test does: it needs an index
 * page, the three bridge scripts and an icon.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include "shell/content_type.hpp"
#include "shell/csp.hpp"

namespace keldora::shell {
namespace {

TEST(ContentType, NamesTextTypesWithTheirCharset) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-3f2a.js", "text/javascript; charset=utf-8"},
      {"/assets/worker.mjs", "text/javascript; charset=utf-8"},
      {"/assets/index-9c1d.css", "text/css; charset=utf-8"},
      {"/manifest.json", "application/json; charset=utf-8"},
      {"/logo.svg", "image/svg+xml"},
      {"/icons/icon.PNG", "image/png"},  // extensions are case-insensitive
      {"/fonts/space-grotesk-latin.woff2", "font/woff2"},
      {"/favicon.ico", "image/x-icon"},
      {"/module.wasm", "application/wasm"},
      {"/LICENSE", "application/octet-stream"},
      {"/archive.tar.unknown", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},  // a dot in a folder name is no extension
      {"/trailing.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(FindAsset, MatchesOnlyExactTableEntries) {
  // The last entry is stored with a plain space, so the request "/assets/my%20file.css" can match
  // it only after decoding.
  const EmbeddedFile files[] = {
      {"/index.html", "<!doctype html>"},
      {"/assets/app.js", "export {}"},
      {"/assets/my file.css", "body{}"},
  };
  struct Case {
    const char* url_path;
    const char* found;  // null: not found
  } cases[] = {
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html?token=abc#x", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/my%20file.css", "/assets/my file.css"},
      {"/assets/", nullptr},  // no index there
      {"/assets/../index.html", nullptr},
      {"/%2e%2e/etc/passwd", nullptr},
      {"/assets/app.js%", nullptr},  // broken escape
      {"index.html", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto asset = find_asset(files, c.url_path);
    // A null expectation must skip the checks below, which read the asset.
    if (c.found == nullptr) {
      EXPECT_FALSE(asset) << c.url_path;
      continue;
    }
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(asset) << c.url_path;
    EXPECT_EQ(asset->path, c.found) << c.url_path;
  }
  // The type comes from the extension of the matched table entry.
  EXPECT_EQ(find_asset(files, "/assets/app.js")->content_type, "text/javascript; charset=utf-8");
}

TEST(EmbeddedFiles, HoldThePageTheBridgeAndTheIcons) {
  const auto index = find_asset(page_files(), "/");
  ASSERT_TRUE(index);
  // Looks for no more than the opening of the tag, so attributes on it do not matter.
  EXPECT_NE(index->data.find("<html"), std::string_view::npos);
  for (const char* name :
       {"/bridge-core.js", "/bridge-desktop.js", "/bridge-web.js", "/icons/keldora-128.png"}) {
    // shell_file returns an empty view for an unknown path, so this catches a missing entry as
    // well as an empty file.
    EXPECT_FALSE(shell_file(name).empty()) << name;
  }
  // PNG signature: the bytes are the file's, unchanged.
  EXPECT_TRUE(shell_file("/icons/keldora-128.png").starts_with("\x89PNG\r\n\x1a\n"));
}

TEST(ContentSecurityPolicy, AllowsOnlyOurOriginPlusWhatThePageNeeds) {
  const std::string window = content_security_policy("");
  EXPECT_NE(window.find("default-src 'self'"), std::string::npos);
  EXPECT_NE(window.find("script-src 'self';"), std::string::npos);  // no inline script, no eval
  EXPECT_NE(window.find("style-src 'self' 'unsafe-inline'"), std::string::npos);
  // The semicolon directly after 'self' shows that an empty extra adds no origin and no stray
  // space.
  EXPECT_NE(window.find("connect-src 'self';"), std::string::npos);
  EXPECT_NE(window.find("object-src 'none'"), std::string::npos);
  EXPECT_EQ(window.find("unsafe-eval"), std::string::npos);

  const std::string web = content_security_policy("https://api.example", "ws://127.0.0.1:4000");
  // The WebSocket origin is the second argument but comes first in the directive.
  EXPECT_NE(web.find("connect-src 'self' ws://127.0.0.1:4000 https://api.example;"),
            std::string::npos);
}

}  // namespace
}  // namespace keldora::shell
