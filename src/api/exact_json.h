#pragma once

// Amounts in request bodies, read exactly: a member given as a JSON number is taken from the
// digits of the body (never through a binary floating-point value) and written in its shortest
// decimal form; one given as text is taken as it is. Handler files only (nlohmann).

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace keelbox::api {

// The top-level member `key` of the object `parsed` (parsed from `body`), matched as request
// binding matches keys: text as it is, a number exactly ("0.1" stays 0.1, "1e2" becomes "100",
// 30 digits keep all 30); missing or null: empty. Any other type is an error naming the key.
Result<std::string> ExactTextMember(std::string_view body, const nlohmann::json& parsed,
                                    std::string_view key);

}  // namespace keelbox::api
