#include "storage/deploy_svc.h"

#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "device/device_type.h"
#include "device/identity.h"
#include "storage/current_version.h"
#include "storage/installer.h"
#include "storage/mpd_version.h"
#include "storage/service_ops.h"
#include "storage/task_records.h"
#include "storage/version_rule.h"
#include "zconfig.pb.h"

namespace keelbox::storage {

namespace {

constexpr std::string_view kStateInitializing = "initializing";
constexpr std::string_view kStateUpgrading = "upgrading";
constexpr std::string_view kOwnerBucket = "mybucket";
constexpr std::string_view kShareBucket1 = "sharebucket1";
constexpr std::string_view kShareBucket2 = "sharebucket2";
constexpr std::string_view kQbittorrentPort = "8090";
constexpr std::string_view kDefaultQbittorrentUser = "admin";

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
BucketKeys DefaultBucketKeys(const ConfDeps& conf) {
  const BoxContext& box = conf.box;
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
  if (auto st = FinishTask(db, task_id, /*success=*/false); !st) {
    log::Infof(task_error_format, st.error());
  }
  if (auto r = db.UpdateColumns<db::ServiceEntity>(
          {{"svc_state", upgrading ? "upgrade_failed" : "failed"}, {"rollback", false}}, "id=?",
          {row_id});
      !r) {
    log::Infof(kMsgServiceFailed, r.error());
  }
}

}  // namespace

void DeploySvc::Run() {
  const ConfDeps& conf = deps_.conf;
  const BoxContext& box = conf.box;
  const proto::ZConfig& zconfig = box.zconfig;
  db::Db& db = conf.db;
  const LifecycleHooks& hooks = deps_.hooks;

  std::vector<db::ServiceEntity> rows;
  if (auto read = db.Find<db::ServiceEntity>()) {
    rows = std::move(*read);
  } else {
    log::Errorf("read service rows failed: %s", read.error());
  }

  std::string pass_version;  // the version an installer ran with in this pass
  bool visited = false;
  std::string device_id;
  std::string ipaddress;
  for (const db::ServiceEntity& row : rows) {
    if (row.svc_state != kStateInitializing && row.svc_state != kStateUpgrading) return;
    visited = true;
    const bool upgrading = row.svc_state == kStateUpgrading;

    const BucketKeys keys = DefaultBucketKeys(conf);

    auto task = PickUpTask(db, {kTaskObjSvc, kTaskTypeDeploy}, [](const Error& e) {
      log::Infof(kMsgTaskProcessFailed, e);
    });
    if (!task) continue;

    MkdirSvc(box);

    if (auto crest = db.Model<db::CrestEntity>().Select({"device_id", "ipaddress"}).Last()) {
      device_id = std::move(crest->device_id);
      ipaddress = std::move(crest->ipaddress);
    }

    BackUpSvc(box, zconfig.pinsertoml().path());
    UpdatePinSevToml(conf, device_id);

    // The owner's bucket gets exactly the free space as its quota, and the storage daemon the
    // same size.
    int64_t size = zconfig.mpdserjson().default_miner_size();
    auto space = device::GetTesselSpace({box, db, zconfig}, "0", 0);
    if (!space) log::Errorf("get tessel space failed: %s", space.error());
    if (space && *space > 0) {
      if (deps_.set_quota) {
        if (auto st = deps_.set_quota(*space, keys.access_key, keys.secret_key); !st) {
          log::Errorf("set quota failed: %s", st.error());
        }
      }
      size = *space;
    }

    BackUpSvc(box, zconfig.mpdserjson().path());
    const MpdKeys mpd_keys{keys.access_key, keys.secret_key, keys.owner_key, keys.share_key,
                           keys.share1_key};
    if (auto st = UpdateMpdConf(conf, "", "", mpd_keys, size); !st) {
      FailPass(db, task->id, row.id, upgrading, kMsgTaskProcessFailed);
      return;
    }

    if (zconfig.broker().enable()) {
      BackUpSvc(box, zconfig.mpdserjson().path());
      if (auto st = UpdateMpd(conf, device_id); !st) {
        log::Errorf("update mpd wireguard failed: %s", st.error());
      }
    }

    auto first = db.First<db::ServiceEntity>();
    const std::string version = GetCurrentVersion(box.paths);
    // The version names the package file and goes into the installer's command text.
    if (!version.empty() && !IsValidVersion(version)) {
      log::Errorf("refusing to deploy version %q from /opt/.version: %s", version,
                  kInvalidVersionMessage);
      FailPass(db, task->id, row.id, upgrading, kMsgTaskFailed);
      return;
    }
    if (first && version != first->version) {
      db::ServiceEntity change;
      change.version = version;
      if (auto r = db.Updates(change, "id=?", {first->id}); !r) {
        log::Infof(kMsgServiceFailed, r.error());
      }
    }
    pass_version = version;
    const bool rollback = first && first->rollback;
    if (rollback) {
      (void)RollbackSvc(box);
      if (auto r = db.UpdateColumns<db::ServiceEntity>({{"rollback", false}}, "id=?",
                                                       {first->id});
          !r) {
        log::Infof(kMsgServiceFailed, r.error());
      }
    }
    InstallRequest install;
    install.access_key = keys.access_key;
    install.secret_key = keys.secret_key;
    install.version = version;
    install.upgrade = upgrading;
    install.default_package = false;
    install.use_cn_mirror = first && first->use_cn_mirror;
    install.deploy_type = first ? first->deploy_type : "";
    const Status installed = SvcRun(box, install);

    bool aria2 = true;
    bool qbittorrent = true;
    if (hooks.update_app_conf) {
      auto [user, password] = hooks.qbittorrent_login
                                  ? hooks.qbittorrent_login()
                                  : std::pair<std::string, std::string>(kDefaultQbittorrentUser, "");
      const std::string address = "http://" + ipaddress + ":" + std::string(kQbittorrentPort);
      aria2 = hooks.update_app_conf("aria2", "", "", "");
      qbittorrent = hooks.update_app_conf("qbittorrent", user, password, address);
    }
    if (installed) {
      log::Infof("svcErr is %s,aria2Err is %s", nullptr, aria2);
    } else {
      log::Infof("svcErr is %s,aria2Err is %s", installed.error(), aria2);
    }
    if (!installed || !aria2 || !qbittorrent) {
      FailPass(db, task->id, row.id, upgrading, kMsgTaskFailed);
      return;
    }

    RestartMpd(box);
    (void)StopPinSvc(box);
    db::ServiceEntity done;
    done.svc_state = "finish";
    done.update_mpd = true;
    if (auto r = db.Updates(done, "id=?", {row.id}); !r) log::Infof(kMsgServiceFailed, r.error());
    if (auto st = FinishTask(db, task->id, /*success=*/true); !st) {
      log::Infof(kMsgTaskFailed, st.error());
    }
    if (!rollback && hooks.sync_tessel) hooks.sync_tessel("activation");
  }

  if (deps_.update_daemon_ids) deps_.update_daemon_ids();
  auto known = db.Count<db::VersionEntity>("version=?", {pass_version});
  if (!known) {
    log::Error("creation version failed", known.error());
  } else if (*known == 0) {
    db::VersionEntity record;
    record.version = pass_version;
    if (auto id = db.Create(record); !id) log::Error("creation version failed", id.error());
  }
  if (auto mpd = GetOrCreateMPDVersion(db, box.runner, kMpdContainer, visited); !mpd) {
    log::Infof("get or create mpd version failed,err is %s", mpd.error());
  }
}

}  // namespace keelbox::storage
