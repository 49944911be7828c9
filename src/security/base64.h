#pragma once

// Base64 of the two alphabets the security code meets: URL-safe without padding (token
// segments) and URL-safe with padding (the Wi-Fi pass phrase). Internal to keelbox_security.

#include <string>
#include <string_view>

#include "core/error.h"

namespace keelbox::security::internal {

// URL-safe alphabet ("-" and "_"), no "=" padding.
std::string Base64UrlEncode(std::string_view data);

// Decodes the URL-safe alphabet. With `padded` the text must be whole groups of four characters
// with "=" padding at its end; without it no "=" may appear. Unused low bits of the last group
// are ignored. The error names the offset of the first bad character ("illegal base64 data at
// input byte 4").
Result<std::string> Base64UrlDecode(std::string_view text, bool padded);

}  // namespace keelbox::security::internal
