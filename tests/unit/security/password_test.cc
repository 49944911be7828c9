/*
 * Tests the bcrypt password functions from three sides: checking against stored digests, making
 * new ones, and the rule for which passwords a user may choose. Password and salt are joined into
 * one text before hashing, so the border between them leaves no trace in the digest. The bcrypt
 * salt inside the digest is a separate, random one.
 */
#include "security/password.h"

#include <gtest/gtest.h>

#include <string>

namespace keelbox::security {
namespace {

TEST(CheckPasswordTest, KnownDigests) {
  struct Case {
    const char* digest;
    const char* password;
    const char* salt;
    bool match;
  };
  // The first two rows hash the same joined text, "U*U", and both match; without the extra salt
  // the third does not. The last cost 10 row has lost its final character, which must be refused
  // and not read as a shorter digest.
  const Case cases[] = {
      // The classic "U*U" bcrypt vector, split between password and salt.
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*", "U", true},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U", "", true},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*", "", false},
      // Cost 10, password "secret1" with salt "pepperSalt".
      {"$2a$10$abcdefghijklmnopqrstuuFhqOXvgqwsK0dfjDGDlbI6nEt1Poz8e", "secret1", "pepperSalt",
       true},
      {"$2a$10$abcdefghijklmnopqrstuuFhqOXvgqwsK0dfjDGDlbI6nEt1Poz8e", "secret2", "pepperSalt",
       false},
      {"$2a$10$abcdefghijklmnopqrstuuFhqOXvgqwsK0dfjDGDlbI6nEt1Poz8e", "secret1", "otherSalt",
       false},
      {"$2a$10$abcdefghijklmnopqrstuuFhqOXvgqwsK0dfjDGDlbI6nEt1Poz8", "secret1", "pepperSalt",
       false},
      // Not bcrypt texts.
      {"", "secret1", "pepperSalt", false},
      {"$1$saltsalt$abcdefghijklmnopqrstuv", "secret1", "pepperSalt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.digest) + " / " + c.password + " / " + c.salt);
    const Status status = CheckPassword(c.digest, c.password, c.salt);
    EXPECT_EQ(status.has_value(), c.match);
    // The even form answers the same; for a digest that is no bcrypt text it only takes longer.
    EXPECT_EQ(CheckPasswordEvenly(c.digest, c.password, c.salt).has_value(), c.match);
    if (!c.match) {
      EXPECT_FALSE(status.error().message.empty());
    }
  }
}

TEST(MakePasswordTest, DigestIsBcryptCost10AndChecks) {
  auto digest = MakePassword("abc123", "salt");
  ASSERT_TRUE(digest.has_value()) << digest.error().message;
  // Seven characters of version and cost, 22 of bcrypt salt and 31 of hash.
  EXPECT_EQ(digest->size(), 60u);
  EXPECT_TRUE(digest->starts_with("$2a$10$")) << *digest;
  EXPECT_TRUE(CheckPassword(*digest, "abc123", "salt").has_value());
  EXPECT_TRUE(CheckPassword(*digest, "abc12", "3salt").has_value());  // only the joined text counts
  EXPECT_FALSE(CheckPassword(*digest, "abc123", "").has_value());
  EXPECT_FALSE(CheckPassword(*digest, "abc124", "salt").has_value());

  auto again = MakePassword("abc123", "salt");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *digest);  // a fresh bcrypt salt each time
}

TEST(MakePasswordTest, InputIsLimitedTo72Bytes) {
  const std::string salt = "NaCl";
  // 68 letters and 4 bytes of salt make exactly 72.
  auto at_limit = MakePassword(std::string(72 - salt.size(), 'p'), salt);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message;
  EXPECT_TRUE(CheckPassword(*at_limit, std::string(68, 'p'), salt).has_value());

  // 69 + 4 = 73 bytes. Bcrypt takes no account of input past 72, so a longer text is an error
  // here; cutting it silently would let different passwords match.
  auto over = MakePassword(std::string(73 - salt.size(), 'p'), salt);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ErrorKind::kInvalidArgument);
  EXPECT_FALSE(MakePassword(std::string(80, 'p'), "").has_value());
}

TEST(ValidatePasswordTest, SixToEighteenAsciiLettersAndDigits) {
  // The second and third rows sit on the limits, 6 and 18 characters. The full-width digits count
  // as 6 characters or 18 bytes, in range either way, so it is their kind that refuses them. The
  // explicit length of 7 keeps the text behind the NUL, which a plain literal would lose.
  const std::pair<std::string, bool> cases[] = {
      {"abc12", false},
      {"abc123", true},
      {"ABCdef123456789xyz", true},
      {"ABCdef123456789xyz0", false},
      {"", false},
      {"abc 123", false},
      {"abc123!", false},
      {"abc-123", false},
      {"abc_123", false},
      {"abcdéf1", false},
      {"１２３４５６", false},  // full-width digits
      {std::string("abc\0def", 7), false},
      {"abc123\n", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(ValidatePassword(text), valid) << text;
  }
}

}  // namespace
}  // namespace keelbox::security
