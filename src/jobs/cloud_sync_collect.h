#pragma once

// Collecting the device's state for the cloud synchronisation. Each step reads its rows into
// the report and writes back what the pass settles on the way (the service version, the
// buckets' file statistics, the order id, the version rows). Failures are logged and leave the
// report's values empty; none stops the pass.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/command_runner.h"
#include "core/error.h"
#include "db/db.h"
#include "jobs/cloud_sync.h"
#include "outbound/device_cloud_client.h"

namespace keelbox::jobs {

// Whether the first account is bound; false when there is none or it cannot be read (logged).
bool DeviceIsBound(db::Db& db);

// The device bring-up (device::InitCrestDb) of a "crestio" or "crest" device, only when its
// device record is missing. Start-up brings an existing record up to date before the first
// pass, and the network-update handler does so after network changes; a failed read of the
// record counts as missing.
void BringUpMissingDevice(const SyncTesselDeps& deps);

// The pool the device is registered with and whether it holds a stake.
void CollectPool(db::Db& db, outbound::SyncItem& item);

// The service row's states, token and version. A row without a version gets the installed one;
// without a row, one holding only the installed version is created.
void CollectService(const SyncTesselDeps& deps, outbound::SyncItem& item);

// File statistics summed over the groups of one space.
struct FileSums {
  int64_t count = 0;
  int64_t total = 0;
};
struct BucketFiles {
  FileSums mine;    // the owner's bucket
  FileSums shared;  // the first share bucket
};
// The owner's bucket's token and id, and, once the storage stack is deployed, the file
// statistics of the owner's and the first share bucket, written into each bucket's rows.
// Missing space ids are asked of the daemon for the next pass.
BucketFiles CollectBuckets(const SyncTesselDeps& deps, outbound::SyncItem& item);

// The email of the last account.
void CollectEmail(db::Db& db, outbound::SyncItem& item);

// One device record's fields, order id and storage address; true when the device's address
// differs from the record's or the pass is forced.
bool CollectDeviceRecord(const SyncTesselDeps& deps, const db::CrestEntity& crest,
                         std::string_view task, outbound::SyncItem& item);

// Creates the version row of `version` when there is none.
void EnsureVersionRow(db::Db& db, const std::string& version);

// The bucket statistics into the report.
void CollectFileSums(const BucketFiles& files, outbound::SyncItem& item);

// The device wallet's address.
void CollectWallet(db::Db& db, outbound::SyncItem& item);

// The storage daemon's version.
void CollectMpdVersion(db::Db& db, core::CommandRunner& runner, outbound::SyncItem& item);

// The device_id of the first device record.
Result<std::string> GetSingleDeviceID(db::Db& db);

}  // namespace keelbox::jobs
