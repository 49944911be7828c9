// The depth bound on JSON from outside: brackets in texts do not count, escapes do not end texts.
#include "core/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace keelbox::core {
namespace {

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParseTest, DepthBound) {
  struct Case {
    std::string text;
    bool within;
  };
  const Case cases[] = {
      {"", true},
      {"{}", true},
      {Nested(64), true},
      {Nested(65), false},
      {"{\"a\":" + Nested(63) + "}", true},
      {"{\"a\":" + Nested(64) + "}", false},
      {"[\"" + std::string(100, '[') + "\"]", true},      // brackets inside a text
      {"[\"\\\"" + std::string(100, '[') + "\"]", true},  // an escaped quote keeps the text open
      {"[\"\\\\\"," + Nested(64) + "]", false},           // an escaped backslash ends it
      {std::string(64, '[') + std::string(64, ']') + std::string(64, '['), true},
      {std::string(100000, '{'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonDepthWithin(c.text), c.within) << c.text.substr(0, 80);
  }
}

TEST(JsonParseTest, TooDeepIsAParseFault) {
  EXPECT_TRUE(ParseJson(Nested(100000)).is_discarded());
  EXPECT_TRUE(ParseJson("{not json").is_discarded());
  EXPECT_EQ(ParseJson(R"({"a":[1]})")["a"][0], 1);
  EXPECT_THROW(ParseJsonOrThrow(Nested(100000)), nlohmann::json::parse_error);
  EXPECT_EQ(ParseJsonOrThrow<nlohmann::ordered_json>(Nested(64)).size(), 1u);
}

}  // namespace
}  // namespace keelbox::core
