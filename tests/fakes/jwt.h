#pragma once

// Tokens as the cloud and the storage side issue them, for tests of the token checks.

#include <string>
#include <string_view>

namespace keelbox::fakes {

// An HS256 JSON web token of `claims` (a JSON object text) signed with `key`.
std::string MakeJwt(std::string_view claims, std::string_view key);

}  // namespace keelbox::fakes
