#pragma once

// The device-level pool summary of the version-2.0 registration: one row of version "2.0"
// created or updated by the companion service, read back as size, expiry and update flag.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace keelbox::db {
class Db;
}

namespace keelbox::mining {

inline constexpr std::string_view kSummaryVersion = "2.0";

// Creates the first version-2.0 row, or sets its space, expiry and update flag.
Status HandleMinerRegister(db::Db& db, std::string_view space, std::string_view expire,
                           bool update_stack);

struct PoolSummary {
  uint64_t size = 0;
  std::string expire;
  bool update_stack = false;
};

// One finished version-2.0 row: its size, expiry and flag; several: their summed size, no
// expiry, false; none: an error. Sizes are the integer parts of the stored decimals.
Result<PoolSummary> GetTotalSpace(db::Db& db);

}  // namespace keelbox::mining
