#pragma once

// Digests of local account passwords: bcrypt ("$2a$", cost 10) of the password followed by the
// password salt of the server configuration.

#include <string>
#include <string_view>

#include "core/error.h"

namespace keelbox::security {

// The most bytes bcrypt takes; MakePassword refuses longer input.
inline constexpr size_t kMaxPasswordInput = 72;

// The 60-character bcrypt text of password+salt, with a fresh random bcrypt salt. Fails when
// password+salt is longer than kMaxPasswordInput bytes or holds a NUL byte.
Result<std::string> MakePassword(std::string_view password, std::string_view salt);

// Succeeds when `digest` is the bcrypt text of password+salt; otherwise an error saying they do
// not match (also for a digest that is not a bcrypt text).
Status CheckPassword(std::string_view digest, std::string_view password, std::string_view salt);

// CheckPassword at the cost of one bcrypt run whatever `digest` holds: a digest that is no
// bcrypt text (no such account, no password set) is refused only after a check against a fixed
// digest, so that the time of a refusal does not tell whether an account exists.
Status CheckPasswordEvenly(std::string_view digest, std::string_view password,
                           std::string_view salt);

// True for 6 to 18 ASCII letters and digits and nothing else.
bool ValidatePassword(std::string_view text);

}  // namespace keelbox::security
