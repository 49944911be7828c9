#pragma once

// Signature of the daemon's requests to the maker's cloud services.

#include <string>
#include <string_view>

namespace keelbox::security {

// The signing kind of requests to the management platform; every other kind (the device cloud
// signs with an empty one) uses the user-token key.
inline constexpr std::string_view kSignTypePlatform = "zeph";

// SHA-1 of the secret, the timestamp and the device id, sorted in ascending byte order and
// joined without separators, as 40 lowercase hexadecimal digits. The secret is
// `platform_sign_token` for kSignTypePlatform and `user_token_key` otherwise.
std::string GetSign(std::string_view timestamp, std::string_view device_id,
                    std::string_view sign_type, std::string_view platform_sign_token,
                    std::string_view user_token_key);

}  // namespace keelbox::security
