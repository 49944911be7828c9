#pragma once

// The synchronisation of the device's whole state with the device cloud (SyncTessel) and the
// Wi-Fi report (SyncWifi). A job above the clients it calls: it reads the device records and
// the storage stack's rows (cloud_sync_collect.h) and reports them through the cloud clients
// (cloud_sync_report.h).
//
//   jobs::SyncTessel(deps, jobs::kSyncForce);   // once at start-up
//   jobs::SyncTessel(deps, jobs::kSyncPeriodic);  jobs::SyncWifi(deps);   // every 600 seconds
//
// An unbound device reports nothing but its Wi-Fi state. Errors of single requests are logged
// by the request functions and never stop the sequence: the next pass sends everything again.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/platform.h"
#include "db/db.h"
#include "outbound/cloud_http.h"
#include "outbound/storage_daemon_types.h"

namespace keelbox::jobs {

// The task words of SyncTessel: periodic, at start-up, after the storage stack was activated.
inline constexpr std::string_view kSyncPeriodic = "";
inline constexpr std::string_view kSyncForce = "force";
inline constexpr std::string_view kSyncActivation = "activation";

// What the synchronisation reads and whom it asks. The storage daemon's steps are functions
// so that the caller decides how the daemon is reached.
struct SyncTesselDeps {
  const core::Platform& platform;  // paths, clock, runner, network interfaces
  db::Db& db;
  const proto::ZConfig& zconfig;
  const outbound::CloudDeps& cloud;
  // The daemon's ids of the spaces into the buckets' tessel_id (UpdateTesselId).
  std::function<void()> update_tessel_id;
  // The daemon's peer id into the device record (UpdatePeerId).
  std::function<void()> update_peer_id;
  // Per-order file counts; nullopt when the daemon is not connected (StorageDaemon::GetFileInfo).
  std::function<Result<std::optional<std::vector<outbound::FileCount>>>(
      std::span<const std::string>)>
      get_file_info;
};

// Reports the device's state to the device cloud (and, for an IO device, to the platform).
void SyncTessel(const SyncTesselDeps& deps, std::string_view task);
// Reports the network state of every device record in Wi-Fi mode.
void SyncWifi(const SyncTesselDeps& deps);

}  // namespace keelbox::jobs
