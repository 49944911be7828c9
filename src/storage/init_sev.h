#pragma once

#include <functional>

#include "core/error.h"
#include "core/platform.h"
#include "db/db.h"

namespace keelbox::proto {
class ZConfig;
}

namespace keelbox::storage {

// The marker file whose presence stops the automatic first deployment. The installer writes
// it; the daemon never does.
inline constexpr const char* kDeployMarkerFile = "/var/log/keelbox/docker-compose.log";

// The platform (the marker file and the version file are found through its paths), the
// database and the device configuration.
struct InitSevDeps : core::Platform {
  db::Db& db;
  const proto::ZConfig& zconfig;
  // Makes sure the version record of the storage daemon exists; called when the stack is
  // deployed ("finish").
  std::function<Status()> get_or_create_mpd_version;
};

// Storage-service bootstrap at start-up: the first deployment request when the device needs
// one, and the installed version written into the service row.
void InitSev(const InitSevDeps& deps);

// The first deployment request: the service rows go to "initializing" and a "svc" "deploy" task
// is written, unless a deployment, upgrade or reset is already under way. Returns the id of
// the service row it created, or 0 when it created none.
int64_t InitSevTask(db::Db& db);

}  // namespace keelbox::storage
