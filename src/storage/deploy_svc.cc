#include "storage/deploy_svc.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "appliance/service_ops.h"
#include "appliance/version_rule.h"
#include "apps/app_conf.h"
#include "apps/app_jobs.h"
#include "core/log.h"
#include "db/states.h"
#include "db/task_rows.h"
#include "device/device_type.h"
#include "device/identity.h"
#include "storage/current_version.h"
#include "storage/installer.h"
#include "storage/mpd_version.h"
#include "zconfig.pb.h"

namespace keelbox::storage {

namespace {

using db::kOwnerBucket;
using db::kShareBucket1;
using db::kShareBucket2;
using db::kStateInitializing;
using db::kStateUpgrading;
constexpr std::string_view kQbittorrentPort = "8090";

constexpr std::string_view kMsgTaskProcessFailed = "Update svc TaskProcess failed:%s";
constexpr std::string_view kMsgTaskFailed = "Update svc TaskEntity failed:%s";
constexpr std::string_view kMsgServiceFailed = "Update svc ServiceEntity failed:%s";

// The bucket keys of a pass.
struct BucketKeys {
  std::string access_key;
  std::string secret_key;
  std::string owner_key;
  std::string share_key;
  std::string share1_key;
};

// The default buckets, created with fresh keys when the table lacks rows; otherwise the keys of
// the rows named "mybucket", "sharebucket1" and "sharebucket2".
BucketKeys DefaultBucketKeys(const daemon_conf::ConfFiles& conf) {
  const appliance::BoxContext& box = conf.box;
  const std::string device_type = device::GetDeviceType(box.zconfig, box.paths);
  BucketKeys keys;
  auto set = device::EnsureDefaultBuckets(conf.db, box.zconfig, device_type);
  if (!set) {
    log::Error("read storage access info failed: ", set.error());
    return keys;
  }
  if (set->created) {
    keys.access_key = std::move(set->access_key);
    keys.secret_key = std::move(set->secret_key);
    return keys;
  }
  auto rows = conf.db.Find<db::StorageAccessInfoEntity>();
  if (!rows) {
    log::Error("read storage access info failed: ", rows.error());
    return keys;
  }
  for (auto& row : *rows) {
    if (row.bucket == kOwnerBucket) {
      keys.access_key = std::move(row.access_key);
      keys.secret_key = std::move(row.secret_key);
      keys.owner_key = std::move(row.token_key);
    } else if (row.bucket == kShareBucket1) {
      keys.share_key = std::move(row.token_key);
    } else if (row.bucket == kShareBucket2) {
      keys.share1_key = std::move(row.token_key);
    }
  }
  return keys;
}

// The failed end of a pass: the task "finish"/"failed", the row "failed" (or "upgrade_failed"
// after an upgrade) with its roll-back flag cleared.
void FailPass(db::Db& db, int64_t task_id, int64_t row_id, bool upgrading,
              std::string_view task_error_format) {
  if (auto st = db::FinishTask(db, task_id, /*success=*/false); !st) {
    log::Infof(task_error_format, st.error());
  }
  if (auto r = db.UpdateColumns<db::ServiceEntity>(
          {{"svc_state", upgrading ? "upgrade_failed" : "failed"}, {"rollback", false}}, "id=?",
          {row_id});
      !r) {
    log::Infof(kMsgServiceFailed, r.error());
  }
}

// What one pass carries from row to row.
struct Pass {
  std::string version;   // the version an installer ran with; empty when none ran
  bool visited = false;  // a service row was taken up
  std::string device_id;
  std::string ipaddress;
};

enum class RowEnd { kNextRow, kEndJob };

// The version of "/opt/.version" once it has been checked: it names the package file and goes
// into the installer's command text. Empty keeps its meaning (no version).
std::optional<std::string> InstallableVersion(const core::Paths& paths) {
  std::string version = GetCurrentVersion(paths);
  if (!version.empty() && !appliance::IsValidVersion(version)) {
    log::Errorf("refusing to deploy version %q from /opt/.version: %s", version,
                appliance::kInvalidVersionMessage);
    return std::nullopt;
  }
  return version;
}

// The owner's bucket gets exactly the free space as its quota, and the storage daemon the same
// size; without free space the daemon gets the configured default size.
int64_t FirstMinerSize(const DeployDeps& deps, const BucketKeys& keys) {
  const appliance::BoxContext& box = deps.conf.box;
  auto space = device::GetTesselSpace({box, deps.conf.db, box.zconfig}, "0", 0);
  if (!space) log::Errorf("get tessel space failed: %s", space.error());
  if (!space || *space <= 0) return box.zconfig.mpdserjson().default_miner_size();
  if (deps.set_quota) {
    if (auto st = deps.set_quota(*space, keys.access_key, keys.secret_key); !st) {
      log::Errorf("set quota failed: %s", st.error());
    }
  }
  return *space;
}

// The installer's end: the built-in apps registered with the storage daemon; false when the
// installer failed or an app could not be registered.
bool RegisterBuiltInApps(const daemon_conf::ConfFiles& conf, const Status& installed,
                         const std::string& ipaddress) {
  const auto [user, password] = apps::QbittorrentLogin(conf.db);
  const std::string address = "http://" + ipaddress + ":" + std::string(kQbittorrentPort);
  const bool aria2 = apps::RegisterApp(conf, "aria2", "", "", "");
  const bool qbittorrent = apps::RegisterApp(conf, "qbittorrent", user, password, address);
  if (installed) {
    log::Infof("svcErr is %s,aria2Err is %s", nullptr, aria2);
  } else {
    log::Infof("svcErr is %s,aria2Err is %s", installed.error(), aria2);
  }
  return installed && aria2 && qbittorrent;
}

// Whether the row asks for a deployment: an install or an upgrade.
bool AwaitsDeployment(const db::ServiceEntity& row) {
  return row.svc_state == kStateInitializing || row.svc_state == kStateUpgrading;
}

// The storage daemon's configuration for this deployment: its folders, the pin service's TOML
// with the device id, the daemon's JSON with the bucket keys and the first miner size (the
// owner's bucket gets that quota), and the wireguard settings when the broker is on; each file
// backed up before it is written. Notes the device record's id and address in the pass. False
// when the daemon's JSON could not be written.
bool WriteDaemonConf(const DeployDeps& deps, const BucketKeys& keys, Pass& pass) {
  const daemon_conf::ConfFiles& conf = deps.conf;
  const appliance::BoxContext& box = conf.box;
  const proto::ZConfig& zconfig = box.zconfig;

  (void)appliance::MkdirSvc(box);  // logged; the deployment goes on
  if (auto crest = conf.db.Model<db::CrestEntity>().Select({"device_id", "ipaddress"}).Last()) {
    pass.device_id = std::move(crest->device_id);
    pass.ipaddress = std::move(crest->ipaddress);
  }
  appliance::BackUpSvc(box, zconfig.pinsertoml().path());
  daemon_conf::UpdatePinSevToml(conf, pass.device_id);

  const int64_t size = FirstMinerSize(deps, keys);
  appliance::BackUpSvc(box, zconfig.mpdserjson().path());
  const daemon_conf::MpdKeys mpd_keys{keys.access_key, keys.secret_key, keys.owner_key,
                                      keys.share_key, keys.share1_key};
  if (auto st = daemon_conf::UpdateMpdConf(conf, "", "", mpd_keys, size); !st) return false;
  if (zconfig.broker().enable()) {
    appliance::BackUpSvc(box, zconfig.mpdserjson().path());
    if (auto st = daemon_conf::UpdateMpd(conf, pass.device_id); !st) {
      log::Errorf("update mpd wireguard failed: %s", st.error());
    }
  }
  return true;
}

// The version to install (InstallableVersion), written into the first service row when it
// differs; nothing when "/opt/.version" holds no valid version.
std::optional<std::string> RecordInstallVersion(db::Db& db, const core::Paths& paths,
                                                const Result<db::ServiceEntity>& first) {
  std::optional<std::string> version = InstallableVersion(paths);
  if (!version) return std::nullopt;
  if (first && *version != first->version) {
    db::ServiceEntity change;
    change.version = *version;
    if (auto r = db.Updates(change, "id=?", {first->id}); !r) {
      log::Infof(kMsgServiceFailed, r.error());
    }
  }
  return version;
}

// A roll back asked for on the first service row: the previous stack restored and the flag
// cleared. True when it was asked.
bool RollBackIfAsked(const appliance::BoxContext& box, db::Db& db,
                     const Result<db::ServiceEntity>& first) {
  if (!first || !first->rollback) return false;
  (void)RollbackSvc(box);
  if (auto r = db.UpdateColumns<db::ServiceEntity>({{"rollback", false}}, "id=?", {first->id});
      !r) {
    log::Infof(kMsgServiceFailed, r.error());
  }
  return true;
}

// Runs the installer with the bucket keys and the first service row's choices.
Status InstallStack(const appliance::BoxContext& box, const BucketKeys& keys,
                    const std::string& version, bool upgrading,
                    const Result<db::ServiceEntity>& first) {
  InstallRequest install;
  install.access_key = keys.access_key;
  install.secret_key = keys.secret_key;
  install.version = version;
  install.upgrade = upgrading;
  install.default_package = false;  // the row's choice is not consulted
  install.use_cn_mirror = first && first->use_cn_mirror;
  install.deploy_type = first ? first->deploy_type : "";
  return SvcRun(box, install);
}

// The successful end of a row: the daemon restarted, the pin service stopped, the row
// "finish" with its daemon marked updated, the task "finish"/"success", and, unless this was a
// roll back, the activation reported to the cloud.
void FinishRow(const DeployDeps& deps, int64_t row_id, int64_t task_id, bool rollback) {
  const appliance::BoxContext& box = deps.conf.box;
  db::Db& db = deps.conf.db;
  (void)appliance::RestartMpd(box);  // logged; the deployment goes on
  (void)StopPinSvc(box);
  db::ServiceEntity done;
  done.svc_state = "finish";
  done.update_mpd = true;
  if (auto r = db.Updates(done, "id=?", {row_id}); !r) log::Infof(kMsgServiceFailed, r.error());
  if (auto st = db::FinishTask(db, task_id, /*success=*/true); !st) {
    log::Infof(kMsgTaskFailed, st.error());
  }
  if (!rollback && deps.hooks.sync_tessel) deps.hooks.sync_tessel("activation");
}

// Install, upgrade or roll back for one service row.
RowEnd DeployRow(const DeployDeps& deps, const db::ServiceEntity& row, Pass& pass) {
  const appliance::BoxContext& box = deps.conf.box;
  db::Db& db = deps.conf.db;

  if (!AwaitsDeployment(row)) return RowEnd::kEndJob;
  pass.visited = true;
  const bool upgrading = row.svc_state == kStateUpgrading;
  const BucketKeys keys = DefaultBucketKeys(deps.conf);

  auto task = db::PickUpTask(db, {db::kTaskObjSvc, db::kTaskTypeDeploy},
                             [](const Error& e) { log::Infof(kMsgTaskProcessFailed, e); });
  if (!task) return RowEnd::kNextRow;
  // A failed step fails the task and the row and ends the job.
  auto fail = [&](std::string_view task_error_format) {
    FailPass(db, task->id, row.id, upgrading, task_error_format);
    return RowEnd::kEndJob;
  };

  if (!WriteDaemonConf(deps, keys, pass)) return fail(kMsgTaskProcessFailed);

  auto first = db.First<db::ServiceEntity>();
  const std::optional<std::string> version = RecordInstallVersion(db, box.paths, first);
  if (!version) return fail(kMsgTaskFailed);
  pass.version = *version;
  const bool rollback = RollBackIfAsked(box, db, first);
  const Status installed = InstallStack(box, keys, *version, upgrading, first);
  if (!RegisterBuiltInApps(deps.conf, installed, pass.ipaddress)) return fail(kMsgTaskFailed);

  FinishRow(deps, row.id, task->id, rollback);
  return RowEnd::kNextRow;
}

// After the rows: the storage daemon's ids, the version record of this pass and the storage
// daemon's own version.
void FinishPass(const DeployDeps& deps, const Pass& pass) {
  db::Db& db = deps.conf.db;
  if (deps.update_daemon_ids) deps.update_daemon_ids();
  auto known = db.Count<db::VersionEntity>("version=?", {pass.version});
  if (!known) {
    log::Error("creation version failed", known.error());
  } else if (*known == 0) {
    db::VersionEntity record;
    record.version = pass.version;
    if (auto id = db.Create(record); !id) log::Error("creation version failed", id.error());
  }
  if (auto mpd = GetOrCreateMPDVersion(db, deps.conf.box.runner, kMpdContainer, pass.visited);
      !mpd) {
    log::Infof("get or create mpd version failed,err is %s", mpd.error());
  }
}

}  // namespace

void DeploySvc::Run() {
  Pass pass;
  if (auto rows = deps_.conf.db.Find<db::ServiceEntity>(); rows) {
    for (const db::ServiceEntity& row : *rows) {
      if (DeployRow(deps_, row, pass) == RowEnd::kEndJob) return;
    }
  } else {
    log::Errorf("read service rows failed: %s", rows.error());  // as if there were none
  }
  FinishPass(deps_, pass);
}

}  // namespace keelbox::storage
