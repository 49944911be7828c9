#pragma once

// Whether a Samba share quota fits the free space of the data disk.

#include <cstdint>

#include "core/error.h"
#include "db/db.h"

namespace keelbox::proto {
class ZConfig;
}

namespace keelbox::apps {

inline constexpr std::string_view kMsgInsufficientSpace = "insufficient system available space";

// Accepts `quota_gb` when it fits the data disk less the IPFS reservation
// (mpdSerJson.storageMax), 3 GB for the system and the space lent to mining pools; also when
// the device record has no data disk size. False with the message above when it does not fit;
// an error when the disk size does not parse.
Result<bool> ValidateQuota(db::Db& db, const proto::ZConfig& zconfig, int64_t quota_gb);

}  // namespace keelbox::apps
