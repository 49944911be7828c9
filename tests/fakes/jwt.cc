/*
 * Builds HS256 tokens: the base64url header and claims are joined with a dot, and the base64url
 * HMAC-SHA256 of exactly that joined text is appended.
 */
#include "fakes/jwt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace keelbox::fakes {
namespace {

std::string B64Url(std::string_view data) {
  // EVP_EncodeBlock writes four characters for each started group of three bytes and a closing
  // NUL, so 4 bytes of data need 4 * 2 + 1 = 9.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  // n does not count the NUL, so this cuts it off.
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace

std::string MakeJwt(std::string_view claims, std::string_view key) {
  const std::string input = B64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + B64Url(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + B64Url(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace keelbox::fakes
