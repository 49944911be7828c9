// The bucket records' tokens and the daemon's ids, and the routines that copy the daemon's ids
// into the database.

#include <string>

#include "core/log.h"
#include "db/entities.h"
#include "db/states.h"
#include "device/device_type.h"
#include "outbound/storage_daemon.h"
#include "zconfig.pb.h"

namespace keelbox::outbound {

namespace {

using db::kOwnerBucket;
using db::kShareBucket1;
using db::kShareBucket2;

// Order types of the daemon's id lookup: a rented space and the device's own space.
constexpr uint64_t kRentedSpaceType = 48;
constexpr uint64_t kOwnSpaceType = 32;

bool Finished(const db::ServiceEntity& s) { return db::IsDeployed(s.svc_state); }

// An empty list counts as finished. UpdateTesselId therefore tests for emptiness itself, while
// UpdatePeerId goes on when no service row exists.
bool AllFinished(const std::vector<db::ServiceEntity>& services) {
  for (const auto& s : services) {
    if (!Finished(s)) return false;
  }
  return true;
}

}  // namespace

// Scans all records without stopping at a match, so with several owner rows the last one read
// supplies the key. A failed query or a missing owner row yields the prefix alone, with no error
// to the caller.
std::string GetToken(db::Db& db, std::string_view admin_prefix) {
  std::string key;
  if (auto records = db.Find<db::StorageAccessInfoEntity>()) {
    for (const auto& r : *records) {
      if (r.bucket == kOwnerBucket) key = r.token_key;
    }
  }
  return std::string(admin_prefix) + key;
}

// The pair holds the token key first and the tessel id second. Both are empty when the query fails
// or no row matches, and a later matching row replaces an earlier one.
std::pair<std::string, std::string> GetSimpleToken(db::Db& db, std::string_view bucket) {
  std::pair<std::string, std::string> out;
  if (auto records = db.Find<db::StorageAccessInfoEntity>()) {
    for (const auto& r : *records) {
      if (r.bucket == bucket) out = {r.token_key, r.tessel_id};
    }
  }
  return out;
}

// Unlike the two lookups above, a missing row is an error here, so a caller can tell it from a row
// whose id is still empty.
Result<std::string> GetTesselIdByBucket(db::Db& db, std::string_view bucket) {
  auto record = db.First<db::StorageAccessInfoEntity>("bucket = ?", {db::Value(bucket)});
  if (!record) {
    log::Errorf("Failed to get TesselId: %s", record.error());
    return std::unexpected(std::move(record.error()));
  }
  return std::move(record->tessel_id);
}

// Every early return leaves the stored id as it was: services not finished, the daemon failing, an
// empty answer or no device row. Errors are only logged, so the caller learns nothing of the
// outcome.
void UpdatePeerId(const IdSyncDeps& deps) {
  auto services = deps.db.Find<db::ServiceEntity>();
  if (!services) {
    log::Errorf("Failed to query service entities: %s", services.error());
    return;
  }
  if (!AllFinished(*services)) {
    log::Info("Service is not in finish state, skipping peerId update");
    return;
  }
  auto peer_id = deps.daemon.GetPeerId();
  if (!peer_id) {
    log::Errorf("Failed to get peerId: %s", peer_id.error());
    return;
  }
  log::Infof("Retrieved peerId: %s", *peer_id);
  if (peer_id->empty()) {
    log::Warn("Empty peerId, skipping update");
    return;
  }
  auto crest = deps.db.First<db::CrestEntity>();
  if (!crest) {
    log::Errorf("Failed to query current peerId: %s", crest.error());
    return;
  }
  // Comparing first avoids a database write on the passes where nothing changed.
  if (crest->peer_id == *peer_id) {
    log::Info("PeerId is already up to date, no need to update");
    return;
  }
  // The condition holds for every row, so all device rows get the id although only the first one
  // was compared.
  auto updated =
      deps.db.UpdateColumns<db::CrestEntity>({{"peer_id", db::Value(*peer_id)}}, "1 = 1");
  if (!updated) {
    log::Errorf("Failed to update peerId: %s", updated.error());
    return;
  }
  log::Infof("Successfully updated peerId to: %s", *peer_id);
}

void UpdateTesselId(const IdSyncDeps& deps) {
  auto services = deps.db.Find<db::ServiceEntity>();
  if (!services || services->empty() || !AllFinished(*services)) return;

  // The daemon's lookup takes the device kind as a number: 1 for the tessel type, 2 for every
  // other type.
  const int32_t tid =
      device::GetDeviceType(deps.zconfig, deps.paths) == device::kTypeTessel ? 1 : 2;
  const auto& space = deps.zconfig.space();
  std::string rent_id;
  std::string rent2_id;
  std::string self_id;
  // The three lookups are independent. A failed one leaves its string empty, and the writes below
  // skip empty ids, so an id stored earlier is not wiped by a daemon error.
  if (auto id = deps.daemon.GetTesselIdRpc(space.rent_id(), tid, kRentedSpaceType)) {
    rent_id = std::move(*id);
  } else {
    log::Errorf("getErr is %s", id.error());
  }
  if (auto id = deps.daemon.GetTesselIdRpc(space.rent2_id(), tid, kRentedSpaceType)) {
    rent2_id = std::move(*id);
  } else {
    log::Errorf("getRent2Err is %s", id.error());
  }
  if (auto id = deps.daemon.GetTesselIdRpc(space.self_id(), tid, kOwnSpaceType)) {
    self_id = std::move(*id);
  } else {
    log::Errorf("getSelfErr is %s", id.error());
  }
  log::Infof("FOrderId is :%s,FOrderSelfId :%s", rent_id, self_id);

  auto write = [&](std::string_view bucket, const std::string& tessel_id) {
    return deps.db.UpdateColumns<db::StorageAccessInfoEntity>({{"tessel_id", db::Value(tessel_id)}},
                                                              "bucket=?", {db::Value(bucket)});
  };
  if (!rent_id.empty()) {
    if (auto st = write(kShareBucket1, rent_id); !st) {
      log::Errorf("Failed to change TesselId %s", st.error());
    }
  }
  // A failure here ends the routine before the second share's bucket is written, while a failed
  // write of the first share is logged and passed over.
  if (!self_id.empty()) {
    if (auto st = write(kOwnerBucket, self_id); !st) {
      log::Errorf("Failed to change FOrderSelfId %s", st.error());
      return;
    }
  }
  if (!rent2_id.empty()) {
    if (auto st = write(kShareBucket2, rent2_id); !st) {
      log::Errorf("Failed to change FOrderRent2Id %s", st.error());
    }
  }
}

}  // namespace keelbox::outbound
