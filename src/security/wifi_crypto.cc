/*
 * Decrypts a base64url text whose first 16 decoded bytes are the initial counter block and whose
 * rest is the AES-CTR body. A wrong key is not noticed: it gives garbage of the same length, not
 * an error.
 */
#include "security/wifi_crypto.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "core/format.h"
#include "security/base64.h"

namespace keelbox::security {
namespace {

constexpr size_t kBlockSize = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// The key length alone picks the AES variant; nullptr means an unusable length.
const EVP_CIPHER* CtrCipher(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_ctr();
    case 24:
      return EVP_aes_192_ctr();
    case 32:
      return EVP_aes_256_ctr();
    default:
      return nullptr;
  }
}

}  // namespace

Result<std::string> DecryptPassword(std::string_view cipher_text, std::string_view key) {
  auto data = internal::Base64UrlDecode(cipher_text, /*padded=*/true);
  if (!data) return std::unexpected(data.error());
  const EVP_CIPHER* cipher = CtrCipher(key.size());
  if (cipher == nullptr) {
    return Fail(ErrorKind::kInvalidArgument,
                core::Sprintf("crypto/aes: invalid key size %d", key.size()));
  }
  if (data->size() < kBlockSize) return Fail(ErrorKind::kInvalidArgument, "cipher text too short");

  const auto* bytes = reinterpret_cast<const unsigned char*>(data->data());
  const size_t body = data->size() - kBlockSize;
  std::string plain(body, '\0');
  // Sixteen bytes exactly are a counter block with an empty pass phrase, which is a valid result.
  if (body == 0) return plain;
  // EVP_DecryptUpdate takes its length as an int.
  if (body > static_cast<size_t>(INT_MAX)) {
    return Fail(ErrorKind::kInvalidArgument, "cipher text too long");
  }

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // CTR is a stream mode without padding, so one update call yields the whole text and no final
  // call is needed.
  if (ctx == nullptr ||
      EVP_DecryptInit_ex(ctx.get(), cipher, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        bytes + kBlockSize, static_cast<int>(body)) != 1 ||
      static_cast<size_t>(len) != body) {
    return Fail(ErrorKind::kUnknown, "AES-CTR decryption failed");
  }
  return plain;
}

}  // namespace keelbox::security
