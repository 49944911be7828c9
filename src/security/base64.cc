/*
 * Converts between bytes and URL-safe base64 by shifting bits through an integer, three bytes for
 * four characters. The decoder's lookup table is built at compile time from the encoder's
 * alphabet, so the two directions cannot drift apart. The encoder writes no padding, while the
 * decoder takes either form according to its flag.
 */
#include "security/base64.h"

#include <array>
#include <cstdint>

#include "core/format.h"

namespace keelbox::security::internal {
namespace {

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> MakeUrlTable() {
  std::array<int8_t, 256> t{};
  // Zero cannot mark an illegal byte, since it is the value of "A".
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kUrlAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}

constexpr std::array<int8_t, 256> kUrlTable = MakeUrlTable();

std::unexpected<Error> Illegal(size_t offset) {
  return Fail(ErrorKind::kInvalidArgument,
              core::Sprintf("illegal base64 data at input byte %d", offset));
}

}  // namespace

std::string Base64UrlEncode(std::string_view data) {
  std::string out;
  // The exact unpadded length: 4 bytes give 18 / 3 = 6 characters.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The unsigned casts keep bytes from 0x80 up from being sign-extended over their neighbours.
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out += kUrlAlphabet[v >> 18 & 63];
    out += kUrlAlphabet[v >> 12 & 63];
    out += kUrlAlphabet[v >> 6 & 63];
    out += kUrlAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // One leftover byte gives two characters, two give three; the missing low bits are zero.
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out += kUrlAlphabet[v >> 18 & 63];
    out += kUrlAlphabet[v >> 12 & 63];
    if (rest == 2) out += kUrlAlphabet[v >> 6 & 63];
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text, bool padded) {
  size_t body = text.size();
  if (padded) {
    // Points at the start of the incomplete group: 10 characters report offset 8.
    if (text.size() % 4 != 0) return Illegal(text.size() / 4 * 4);
    // At most two "=" are stripped; one left in the body fails the table lookup.
    if (body > 0 && text[body - 1] == '=') --body;
    if (body > 0 && text[body - 1] == '=') --body;
  } else if (body % 4 == 1) {
    // A lone last character carries 6 bits, too few for a byte.
    return Illegal(body);
  }

  std::string out;
  out.reserve(body / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    const int8_t v = kUrlTable[static_cast<unsigned char>(text[i])];
    if (v < 0) return Illegal(i);
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      // Two characters bring 12 bits: the top 8 are written and 4 stay for the next byte.
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

}  // namespace keelbox::security::internal
