#include "security/sign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

namespace keelbox::security {
namespace {

const std::string kPlatformToken = "ZephToken0123456";
const std::string kUserKey(64, 'U');

TEST(GetSignTest, KnownSignatures) {
  // SHA-1 of the three texts sorted bytewise and joined.
  EXPECT_EQ(GetSign("1700000000", "crest-0001", "zeph", kPlatformToken, kUserKey),
            "807bfb83e918f633400856a1a1b135a5798d4a69");
  EXPECT_EQ(GetSign("1700000000", "crest-0001", "", kPlatformToken, kUserKey),
            "7f77d3c7274e360685e50e3f8c1329b4e115436c");
  // Any kind other than "zeph" signs with the user-token key.
  EXPECT_EQ(GetSign("1700000000", "crest-0001", "cloud", kPlatformToken, kUserKey),
            "7f77d3c7274e360685e50e3f8c1329b4e115436c");
  // A timestamp that sorts before the secret, and bytes above 0x7f sorting last.
  EXPECT_EQ(GetSign("zz", "Aa", "zeph", std::string(16, 'm'), kUserKey),
            "a55f42ea831ec5d2f8c1b3f09846c658be33225b");
  EXPECT_EQ(GetSign("1700000000", "\xc3\xa9t\xc3\xa9", "", kPlatformToken, "zz"),
            "87a5d9131601d7b008699bd89d083c25e0827317");
}

TEST(GetSignTest, OrderOfTheThreeTextsDoesNotMatter) {
  std::array<std::string, 3> texts{"1700000000", "crest-0001", "secret-key"};
  std::sort(texts.begin(), texts.end());
  const std::string expected = GetSign(texts[0], texts[1], "", "", texts[2]);
  EXPECT_EQ(expected.size(), 40u);
  EXPECT_EQ(expected.find_first_not_of("0123456789abcdef"), std::string::npos);
  do {
    EXPECT_EQ(GetSign(texts[0], texts[1], "", "", texts[2]), expected);
    EXPECT_EQ(GetSign(texts[0], texts[1], "zeph", texts[2], ""), expected);
  } while (std::next_permutation(texts.begin(), texts.end()));
}

}  // namespace
}  // namespace keelbox::security
