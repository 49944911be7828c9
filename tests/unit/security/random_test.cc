#include "security/random.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

namespace keelbox::security {
namespace {

constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

TEST(RandSeqTest, LengthAndAlphabet) {
  for (size_t n : {0u, 1u, 16u, 64u, 1000u}) {
    const std::string s = RandSeq(n);
    EXPECT_EQ(s.size(), n);
    EXPECT_EQ(s.find_first_not_of(kAlphabet), std::string::npos) << s;
  }
  EXPECT_NE(RandSeq(32), RandSeq(32));
  EXPECT_EQ(RandomBytes(16).size(), 16u);
}

TEST(RandSeqTest, EveryCharacterIsEquallyLikely) {
  // 124,000 draws: about 2000 per character (standard deviation about 44). A modulo bias on the
  // first eight characters would put them near 2420.
  const std::string s = RandSeq(124'000);
  std::map<char, int> counts;
  for (char c : s) ++counts[c];
  EXPECT_EQ(counts.size(), kAlphabet.size());
  for (const auto& [c, n] : counts) {
    EXPECT_GT(n, 1780) << c;
    EXPECT_LT(n, 2220) << c;
  }
}

}  // namespace
}  // namespace keelbox::security
