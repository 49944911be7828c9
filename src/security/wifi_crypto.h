#pragma once

// Decryption of the Wi-Fi pass phrase that the app sends.

#include <string>
#include <string_view>

#include "core/error.h"

namespace keelbox::security {

// `cipher_text` is URL-safe base64 with padding of a 16-byte initial counter block followed by
// the AES-CTR encrypted pass phrase; `key` is an AES key of 16, 24 or 32 bytes. No integrity
// check is made. Errors: the base64 error, "crypto/aes: invalid key size N", "cipher text too
// short".
Result<std::string> DecryptPassword(std::string_view cipher_text, std::string_view key);

}  // namespace keelbox::security
