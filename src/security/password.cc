/*
 * Makes and checks bcrypt digests of a password joined with a configured salt. A digest carries
 * its own cost and random salt, so a check hashes the input again with the stored digest as the
 * setting and compares the two texts. CheckPasswordEvenly wraps that check for digests that may be
 * missing or malformed. ValidatePassword is a separate format rule that the other functions do not
 * apply.
 */
#include "security/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>
#include <string>

#include "security/random.h"

namespace keelbox::security {
namespace {

constexpr const char* kBcryptPrefix = "$2a$";
// The fixed digest below has the same cost written into it; change both together, or refusals for
// unknown accounts will take a different time.
constexpr unsigned long kBcryptCost = 10;
constexpr size_t kBcryptTextSize = 60;
constexpr size_t kBcryptSaltBytes = 16;
constexpr std::string_view kMismatch = "password does not match";
// A cost-10 digest of a random text nobody kept: checking against it takes as long as checking
// against a real digest and never matches.
constexpr std::string_view kDummyDigest =
    "$2a$10$JPbsKOtQmEehGmA9rHFOX..x1VNfvKeT0rGVX01FpKpVdise9hI2G";

// crypt_rn with its ~32 KB work area on the heap, so that small thread stacks are safe and
// concurrent callers share nothing. Empty on failure.
std::string Bcrypt(const std::string& phrase, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  // crypt_rn reports failure as null or as a text starting with "*"; a bcrypt digest starts with
  // "$".
  if (out == nullptr || out[0] == '*') return {};
  return out;
}

bool IsBcryptText(std::string_view digest) {
  return digest.size() == kBcryptTextSize &&
         (digest.starts_with("$2a$") || digest.starts_with("$2b$") || digest.starts_with("$2y$"));
}

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

Result<std::string> MakePassword(std::string_view password, std::string_view salt) {
  std::string input;
  // Reserving the full size keeps the appends from reallocating and leaving a copy of the password
  // in freed memory.
  input.reserve(password.size() + salt.size());
  input.append(password).append(salt);
  // bcrypt ignores bytes past the 72nd, so longer inputs that differ only there would share a
  // digest. The salt counts too: with a 12-byte salt, 60 bytes remain for the password.
  if (input.size() > kMaxPasswordInput) {
    return Fail(ErrorKind::kInvalidArgument, "password is longer than 72 bytes");
  }
  // crypt_rn reads a C string and would stop at the NUL, leaving out the rest of the password and
  // the salt.
  if (input.find('\0') != std::string::npos) {
    return Fail(ErrorKind::kInvalidArgument, "password holds a NUL byte");
  }

  const std::string random = RandomBytes(kBcryptSaltBytes);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(kBcryptPrefix, kBcryptCost, random.data(), static_cast<int>(random.size()),
                       setting, sizeof(setting)) == nullptr) {
    return Fail(ErrorKind::kUnknown, "bcrypt salt generation failed");
  }
  std::string digest = Bcrypt(input, setting);
  // Unlike a plain memset, OPENSSL_cleanse is not optimized away when the buffer is no longer
  // read.
  OPENSSL_cleanse(input.data(), input.size());
  if (digest.size() != kBcryptTextSize) return Fail(ErrorKind::kUnknown, "bcrypt failed");
  return digest;
}

Status CheckPassword(std::string_view digest, std::string_view password, std::string_view salt) {
  if (!IsBcryptText(digest)) return Fail(ErrorKind::kInvalidArgument, std::string(kMismatch));
  std::string input;
  input.reserve(password.size() + salt.size());
  input.append(password).append(salt);
  if (input.find('\0') != std::string::npos) {
    OPENSSL_cleanse(input.data(), input.size());
    return Fail(ErrorKind::kInvalidArgument, std::string(kMismatch));
  }
  const std::string setting(digest);
  // bcrypt reads only the prefix, cost and salt at the front of the setting, so the whole digest
  // can serve as one.
  const std::string computed = Bcrypt(input, setting.c_str());
  OPENSSL_cleanse(input.data(), input.size());
  // The length test also catches the empty text of a failed hash and keeps CRYPTO_memcmp within
  // both buffers. That comparison takes the same time wherever the first difference lies.
  if (computed.size() != digest.size() ||
      CRYPTO_memcmp(computed.data(), digest.data(), digest.size()) != 0) {
    return Fail(ErrorKind::kInvalidArgument, std::string(kMismatch));
  }
  return {};
}

Status CheckPasswordEvenly(std::string_view digest, std::string_view password,
                           std::string_view salt) {
  if (IsBcryptText(digest)) return CheckPassword(digest, password, salt);
  // Run only for the time it takes; its result is dropped and the refusal below follows
  // regardless.
  [[maybe_unused]] Status spent = CheckPassword(kDummyDigest, password, salt);
  return Fail(ErrorKind::kInvalidArgument, std::string(kMismatch));
}

bool ValidatePassword(std::string_view text) {
  // The length is counted in bytes, which equals characters here because non-ASCII bytes are
  // refused below.
  if (text.size() < 6 || text.size() > 18) return false;
  for (char c : text) {
    if (!IsAsciiAlnum(c)) return false;
  }
  return true;
}

}  // namespace keelbox::security
