#include <gtest/gtest.h>

#include "lib/json.hpp"
#include "lib/utf8.hpp"

namespace keldora {
namespace {

TEST(JsonTest, CompactTextKeepsInsertionOrder) {
  Json value = Json::object();
  value["zeta"] = 1;
  value["alpha"] = Json::array({"a", nullptr, true});
  value["mid"] = Json::object();
  EXPECT_EQ(to_json_text(value), R"({"zeta":1,"alpha":["a",null,true],"mid":{}})");
  EXPECT_EQ(to_json_text(Json("é → 😀")), "\"é → 😀\"");  // UTF-8 written as is
}

TEST(JsonTest, InvalidUtf8IsReplacedNotThrown) {
  const Json value = std::string(
      "a\xFF"
      "b");
  EXPECT_EQ(to_json_text(value),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

// append_json_string must give exactly what a JSON library reads back as the (lossily decoded)
// text, for every kind of character.
TEST(JsonTest, AppendedStringsRoundTrip) {
  const std::string cases[] = {
      "",
      "plain",
      "quote \" and backslash \\",
      "\n\r\t\b\f",
      std::string("nul \0 and \x01 \x1f \x7f", 15),
      "é → 😀",
      "bad \xC0\x80 and truncated \xE2\x82",
      std::string(100000, 'x') + "\"",
  };
  for (const std::string& text : cases) {
    std::string out = "[";
    append_json_string(out, text);
    out += "]";
    const Json parsed = Json::parse(out);
    EXPECT_EQ(parsed[0].get<std::string>(), decode_lossy(text)) << testing::PrintToString(text);
  }
  std::string out;
  append_json_string(out, std::string("\x01\n\"", 3));
  EXPECT_EQ(out, R"("\u0001\n\"")");
}

}  // namespace
}  // namespace keldora
