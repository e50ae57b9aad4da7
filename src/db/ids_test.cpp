#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "db/database.hpp"
#include "db/text.hpp"
#include "lib/json.hpp"

namespace keldora::db {
namespace {

TEST(IdsTest, Slugify) {
  struct Case {
    std::string_view name;
    std::string_view slug;
  };
  const Case cases[] = {
      {"My Cool App", "my-cool-app"},
      {"  API v2.0 \t", "api-v2-0"},
      {"a--b", "a-b"},
      {"Café", "caf"},
      {"!!!", ""},
      {"", ""},
      {"-_. lead", "lead"},    // separators before any output are dropped
      {"trail . ", "trail"},   // one trailing dash removed
      {"a!b", "ab"},           // other punctuation vanishes without a dash
      {"a\tb", "ab"},          // a tab is not a separator
      {"a - b", "a-b"},        // runs of separators give one dash
      {"\u00A0x\u3000", "x"},  // Unicode white space trimmed at both ends
      {"a\u00A0b", "ab"},      // but inside it is just another non-ASCII character
      {"日本 Web", "web"},     // non-ASCII letters vanish; the separator before Web is
                               // dropped because nothing was output yet
      {std::string_view("a\0b", 3), "ab"},
      {"\xff\xfe Bad", "bad"},  // invalid UTF-8 bytes are skipped like any non-ASCII
  };
  for (const Case& c : cases) EXPECT_EQ(slugify(c.name), c.slug) << "name: " << c.name;
}

TEST(IdsTest, ShortIdIsSixRandomHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = short_id();
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{6}"));
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 95u);
}

TEST(TextTest, TrimAndLists) {
  EXPECT_EQ(clean_text(" a\xff "), "a\xEF\xBF\xBD");
  EXPECT_EQ(clean_optional(std::string("  ")), std::nullopt);
  EXPECT_EQ(clean_commands({" a ", "", " ", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(encode_string_list({}), "[]");
  EXPECT_EQ(encode_string_list({"bun install", "é \"q\""}), R"(["bun install","é \"q\""])");
  EXPECT_EQ(decode_string_list(R"(["a","b"])"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(decode_string_list("[1]"), std::nullopt);
  EXPECT_EQ(decode_string_list("{}"), std::nullopt);
  EXPECT_EQ(decode_string_list(""), std::nullopt);
  EXPECT_EQ(decode_string_list("[\"a\""), std::nullopt);
  // Every list form decodes exactly as a JSON library reads it.
  const std::string lists[] = {
      "[]",
      " [ ] ",
      "[\"\"]",
      R"([ "a" , "b c" ])",
      R"(["é → 😀"])",
      R"(["q\"uote","back\\slash"])",
      R"(["\u00e9\ud83d\ude00\n"])",
      "[\"a\"]x",
      "[\"a\",]",
      "[,]",
      "[\"a\" \"b\"]",
      "[\"tab\there\"]",
      "[\"bad \xff\"]",
      "[null]",
      "",
      "  ",
      "[\"a\"]\n",
  };
  for (const std::string& text : lists) {
    const Json parsed = Json::parse(text, nullptr, false);
    std::optional<std::vector<std::string>> expected;
    if (parsed.is_array() &&
        std::ranges::all_of(parsed, [](const Json& j) { return j.is_string(); })) {
      expected = parsed.get<std::vector<std::string>>();
    }
    EXPECT_EQ(decode_string_list(text), expected) << text;
  }
}

}  // namespace
}  // namespace keldora::db
