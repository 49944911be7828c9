#pragma once

// The rule for an installer version. A version names package files and goes into command texts
// and "/opt/.version", so only a plain word is accepted: a letter or digit, then up to 63
// letters, digits, ".", "_" or "-" ("2.5.0", "v2.5.0-rc1").

#include <string_view>

namespace keelbox::appliance {

// The refusal of a version outside the rule.
inline constexpr std::string_view kInvalidVersionMessage =
    "invalid version: use 1 to 64 letters, digits, '.', '_' or '-', beginning with a letter or "
    "digit";

// Whether `version` follows the rule. The empty text does not (callers that give an empty
// version a meaning of its own test for it first).
bool IsValidVersion(std::string_view version);

}  // namespace keelbox::appliance
