#include "security/sign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace keelbox::security {

std::string GetSign(std::string_view timestamp, std::string_view device_id,
                    std::string_view sign_type, std::string_view platform_sign_token,
                    std::string_view user_token_key) {
  const std::string_view secret =
      sign_type == kSignTypePlatform ? platform_sign_token : user_token_key;
  std::array<std::string_view, 3> parts{secret, timestamp, device_id};
  // string_view compares through char_traits<char>, which orders bytes as unsigned values.
  std::sort(parts.begin(), parts.end());
  std::string joined;
  joined.reserve(parts[0].size() + parts[1].size() + parts[2].size());
  for (std::string_view p : parts) joined.append(p);

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &digest_len, EVP_sha1(), nullptr) != 1) {
    // SHA-1 is built into libcrypto; failing here means the library itself is broken.
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest_len * 2);
  for (unsigned int i = 0; i < digest_len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace keelbox::security
