#pragma once

// Who the device is bound to: the routes that change what the owner set up ask for the bound
// owner's cloud token.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/db.h"

namespace keelbox::api::v2 {

inline constexpr std::string_view kMsgNotBoundOwner =
    "Only the cloud user the device is bound to can do this";

// The `user_uuid` of the first bound "account" row; nullopt when the device is not bound.
Result<std::optional<std::string>> BoundUserUuid(db::Db& db);

}  // namespace keelbox::api::v2
