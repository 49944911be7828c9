/*
 * Checks that DecryptPassword reverses base64 text made of a 16-byte counter block followed by AES
 * counter-mode output, and that it reports bad input as an error value with an exact message. Both
 * tests run a table of cases, with Unhex and Bytes building the binary keys and texts. The key
 * length alone picks the AES variant: 16, 24 or 32 bytes.
 */
#include "security/wifi_crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace keelbox::security {
namespace {

std::string Unhex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time, so "2b7e" gives the bytes 0x2b and 0x7e. An odd last digit is
  // dropped, and std::stoi throws if a pair does not start with a hex digit.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string Bytes(int from, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += static_cast<char>(from + i);
  return out;
}

TEST(DecryptPasswordTest, DecryptsCounterModeVectors) {
  struct Case {
    const char* name;
    std::string cipher_text;
    std::string key;
    std::string plain;
  };
  // The plain text is as long as the decoded text less 16 bytes, since counter mode needs no
  // padding: "abc" comes from 19 decoded bytes.
  const Case cases[] = {
      // NIST SP 800-38A F.5.2 (CTR-AES128), counter block in front; the counter carries over
      // a byte boundary after the first block.
      {"nist aes-128",
       "8PHy8_T19vf4-fr7_P3-_4dNYZG2IOMmG-9oZJkNts6YBvZreXD9_4YXGHu5__3_WuTfPtvV015bTwkCDbA-qx4D"
       "HdovvgPReSFwoPMAnO4=",
       Unhex("2b7e151628aed2a6abf7158809cf4f3c"),
       Unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fb"
             "c1191a0a52eff69f2445df4f9b17ad2b417be66c3710")},
      // The counter carries from its low 64 bits into the high ones.
      {"aes-256", "-_v7-_v7-_v___________Y23xMsptHPF0BLjwRhssQLamcTA1kqow==", Bytes(0, 32),
       "Home WiFi pass <&> 2024!"},
      {"aes-192", "-_v7-_v7-_v__________3jtSw==", Bytes(100, 24), "abc"},
      // Only the counter block: the empty pass phrase.
      {"counter only", "AAAAAAAAAAAAAAAAAAAAAA==", Bytes(0, 16), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = DecryptPassword(c.cipher_text, c.key);
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_EQ(*plain, c.plain);
  }
}

TEST(DecryptPasswordTest, Errors) {
  const std::string key16 = Bytes(0, 16);
  struct Case {
    const char* name;
    std::string cipher_text;
    std::string key;
    std::string message;
  };
  // Twenty base64 characters decode to 15 bytes, one short of a counter block. The key cases use a
  // valid 16-byte text so that only the key can fail, and the alphabet and padding cases name the
  // offset of the offending input.
  const Case cases[] = {
      {"15 bytes", "AAAAAAAAAAAAAAAAAAAA", key16, "cipher text too short"},
      {"empty", "", key16, "cipher text too short"},
      {"key of 15 bytes", "AAAAAAAAAAAAAAAAAAAAAA==", Bytes(0, 15),
       "crypto/aes: invalid key size 15"},
      {"empty key", "AAAAAAAAAAAAAAAAAAAAAA==", "", "crypto/aes: invalid key size 0"},
      {"missing padding", "AAAAAAAAAAAAAAAAAAAAAA", key16, "illegal base64 data at input byte 20"},
      {"standard alphabet", "+/AAAAAAAAAAAAAAAAAAAA==", key16,
       "illegal base64 data at input byte 0"},
      {"padding inside", "AA==AAAAAAAAAAAAAAAAAA==", key16, "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = DecryptPassword(c.cipher_text, c.key);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error().message, c.message);
  }
}

}  // namespace
}  // namespace keelbox::security
