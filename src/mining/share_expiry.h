#pragma once

// The expiry of shares lent to mining pools: a share whose term has passed has its bucket
// emptied through the storage daemon, shrunk to zero and handed back to the owner's space, and
// is marked "expire". Runs every 10 minutes.

#include <cstdint>

#include "core/clock.h"
#include "daemon_conf/conf_files.h"

namespace keelbox::outbound {
class StorageDaemon;
}

namespace keelbox::mining {

// The share status of an expired share.
inline constexpr const char* kShareExpire = "expire";

struct ShareExpiryDeps {
  daemon_conf::ConfFiles conf;      // platform, device configuration, database, the daemon's file
  outbound::StorageDaemon& daemon;  // purge and resize
};

// True when `now` is after `created_at` plus `expire_on_week` weeks: a term of 0 weeks has
// expired as soon as the share exists.
bool IsExpired(int64_t expire_on_week, core::Clock::SystemTime now,
               core::Clock::SystemTime created_at);

// One pass over the active shares. A share whose purge fails is left as it is and tried again
// on the next pass. The storage daemon is restarted once at the end when at least one bucket
// was emptied and handed back in this pass.
void PurgeExpiredShares(const ShareExpiryDeps& deps);

}  // namespace keelbox::mining
